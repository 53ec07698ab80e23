/*
 * Formats a file's strong entity tag from its identity, size and modification time, and judges
 * If-None-Match, If-Modified-Since and If-Range against that tag and the time. The tag from
 * FormatEntityTag is the text the other three functions compare with.
 */
#include "content/conditional.h"

#include <charconv>
#include <cstdint>

#include "config/ascii.h"
#include "http/date.h"

namespace halbek {

namespace {

// Lowercase hexadecimal without leading zeros: 255 gives "ff". A 64-bit value needs at most 16
// digits, so the bound never cuts it.
char* PutHex(char* out, std::uint64_t value) { return std::to_chars(out, out + 16, value, 16).ptr; }

// Characters of an opaque tag between its quotes.
bool IsTagCharacter(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Rejects controls, space, the double quote (0x22) and DEL; bytes above 0x7F pass.
  return u == 0x21 || (u >= 0x23 && u != 0x7F);
}

// Takes one entity tag from the front of list into opaque (quotes included);
// false when the front is not one.
bool TakeEntityTag(std::string_view& list, std::string_view& opaque, bool& weak) {
  weak = list.starts_with("W/");
  if (weak) list.remove_prefix(2);
  if (list.empty() || list.front() != '"') return false;
  std::size_t end = 1;
  while (end < list.size() && IsTagCharacter(list[end])) ++end;
  if (end == list.size() || list[end] != '"') return false;
  opaque = list.substr(0, end + 1);
  list.remove_prefix(end + 1);
  return true;
}

}  // namespace

std::size_t FormatEntityTag(const FileAttributes& attributes, char* tag) {
  char* out = tag;
  *out++ = '"';
  out = PutHex(out, attributes.identity);
  *out++ = '-';
  out = PutHex(out, attributes.size);
  *out++ = '-';
  out = PutHex(out, static_cast<std::uint64_t>(attributes.lastWriteTime));
  *out++ = '.';
  out = PutHex(out, attributes.lastWriteNanoseconds);
  *out++ = '"';
  *out = '\0';
  return static_cast<std::size_t>(out - tag);
}
static_assert(kEntityTagSize > 4 + 16 * 3 + 8 + 1, "three 64-bit and one 32-bit number fit");

bool EntityTagListMatches(std::string_view list, std::string_view tag) {
  list = TrimBlanks(list);
  if (list == "*") return true;
  // Dropping both tags' W/ prefixes makes the comparison weak.
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  bool found = false;
  for (;;) {
    while (!list.empty() && (IsBlank(list.front()) || list.front() == ',')) list.remove_prefix(1);
    if (list.empty()) return found;
    std::string_view opaque;
    bool weak = false;
    // Any malformed element makes the whole list match nothing, even after a match was found.
    if (!TakeEntityTag(list, opaque, weak)) return false;
    // The scan goes on after a match so that a later malformed element can still reject the list.
    if (opaque == tag) found = true;
    while (!list.empty() && IsBlank(list.front())) list.remove_prefix(1);
    if (!list.empty() && list.front() != ',') return false;
  }
}

bool IsNotModified(const Request& request, const FileAttributes& attributes, std::string_view tag) {
  if (request.ifNoneMatch != nullptr) return EntityTagListMatches(request.ifNoneMatch, tag);
  std::int64_t since = 0;
  return request.ifModifiedSince != nullptr && ParseHttpDate(request.ifModifiedSince, since) &&
         attributes.lastWriteTime <= since;
}

bool IfRangeHolds(const char* ifRange, const FileAttributes& attributes, std::string_view tag) {
  if (ifRange == nullptr) return true;
  const std::string_view value(ifRange);
  // A strong comparison: the value must equal the tag text exactly.
  if (value.starts_with('"')) return value == tag;
  if (value.starts_with("W/")) return false;  // a weak tag never allows a range
  std::int64_t date = 0;
  // Equality, not "no later than": a date after the last change does not hold.
  return ParseHttpDate(value, date) && date == attributes.lastWriteTime;
}

}  // namespace halbek
