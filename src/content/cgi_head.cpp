/*
 * Reads the head a CGI program writes and rewrites it for the client. FindCgiHeadEnd finds where
 * the head stops, and ParseCgiHead checks each field. ParseCgiHead fills a CgiAnswer and copies
 * the kept fields into a caller's buffer as "Name: value\r\n" lines. CgiFieldValue,
 * DropCgiContentLength and ProgramAllowsCompression work only on those rewritten lines, so
 * ParseCgiHead must run first. MakeCgiResponse then builds a Response whose names and values are
 * views into that buffer, which must outlive it.
 */
#include "content/cgi_head.h"

#include <cstring>

#include "config/ascii.h"
#include "http/connection.h"

namespace halbek {

namespace {

constexpr std::string_view kRedirectStatus = "302 Found";
// Eighteen digits reach at most 10^18-1, below 2^63-1, so length * 10 + digit in ReadContentLength
// cannot overflow.
constexpr std::size_t kMaxLengthDigits = 18;  // fits a signed 64-bit value
// Fields the server writes itself, or that belong to its connection.
constexpr std::string_view kDroppedFields[] = {"Date", "Server", "Connection", "Keep-Alive",
                                                "Transfer-Encoding"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsTokenCharacter(char c) {
  const auto u = static_cast<unsigned char>(c);
  // The u != 0 test is needed because strchr also matches the string's own NUL terminator.
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || IsDigit(c) ||
         (u != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// A field value holds no control byte but tab.
bool IsValue(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u == 0x7F)) return false;
  }
  return true;
}

// "404", "404 Not Found": a code from 200 to 599, then nothing or a blank and
// a reason. A longer text is cut to kMaxCgiStatusText.
bool ReadStatus(std::string_view value, CgiAnswer& answer) {
  // The cut comes before the checks: a 100-byte status keeps its first 63 bytes as the status
  // text.
  value = value.substr(0, kMaxCgiStatusText);
  if (value.size() < 3 || !IsDigit(value[0]) ||
      !IsDigit(value[1]) || !IsDigit(value[2]) || (value.size() > 3 && value[3] != ' ')) {
    return false;
  }
  // For "404 Not Found" this gives 4*100 + 0*10 + 4 = 404.
  const int code = (value[0] - '0') * 100 + (value[1] - '0') * 10 + (value[2] - '0');
  if (code < 200 || code > 599) return false;
  answer.code = code;
  answer.statusText = value;
  return true;
}

bool ReadContentLength(std::string_view value, CgiAnswer& answer) {
  if (value.empty() || value.size() > kMaxLengthDigits) return false;
  long long length = 0;
  for (char c : value) {
    if (!IsDigit(c)) return false;
    length = length * 10 + (c - '0');
  }
  // A repeated Content-Length with the same value is accepted; "10" followed by "12" fails the
  // head.
  if (answer.contentLength >= 0 && answer.contentLength != length) return false;
  answer.contentLength = length;
  return true;
}

bool IsDropped(std::string_view name) {
  for (std::string_view dropped : kDroppedFields) {
    if (EqualsIgnoreCase(name, dropped)) return true;
  }
  return false;
}

}  // namespace

std::size_t DropCgiContentLength(char* fields, std::size_t length) {
  constexpr std::string_view kName = "Content-Length:";
  std::size_t out = 0;
  for (std::size_t at = 0; at < length;) {
    // Every line must end in CR LF, as ParseCgiHead writes them. Kept lines move down in place,
    // and out never passes at, so memmove is used.
    const std::size_t end = std::string_view(fields + at, length - at).find("\r\n") + at + 2;
    const std::string_view line(fields + at, end - at);
    if (line.size() < kName.size() || !EqualsIgnoreCase(line.substr(0, kName.size()), kName)) {
      std::memmove(fields + out, fields + at, line.size());
      out += line.size();
    }
    at = end;
  }
  return out;
}

std::string_view CgiFieldValue(std::string_view written, std::string_view name) {
  while (!written.empty()) {
    const std::size_t end = written.find("\r\n");
    const std::string_view line = written.substr(0, end);
    written.remove_prefix(end == std::string_view::npos ? written.size() : end + 2);
    // The ':' test at name.size() keeps a longer name such as "Content-Typed" from matching
    // "Content-Type".
    if (line.size() > name.size() && line[name.size()] == ':' && EqualsIgnoreCase(line.substr(0, name.size()), name)) {
      return TrimBlanks(line.substr(name.size() + 1));
    }
  }
  return {};
}

bool ProgramAllowsCompression(const CgiAnswer& answer, std::string_view written) {
  if (answer.code == 204 || answer.code == 206 || answer.code == 304) return false;
  // Absence is told by a null data pointer, so a field present with an empty value still blocks
  // compression.
  if (CgiFieldValue(written, "Content-Encoding").data() != nullptr) return false;
  const std::string_view cacheControl = CgiFieldValue(written, "Cache-Control");
  constexpr std::string_view kNoTransform = "no-transform";
  // This is a plain substring search, so "no-transform" anywhere in the value matches.
  for (std::size_t at = 0; at + kNoTransform.size() <= cacheControl.size(); ++at) {
    if (EqualsIgnoreCase(cacheControl.substr(at, kNoTransform.size()), kNoTransform)) return false;
  }
  return true;
}

std::size_t FindCgiHeadEnd(std::string_view head, std::size_t from) {
  for (std::size_t p = from; p < head.size(); ++p) {
    if (head[p] != '\n') continue;
    // The line feed of an empty line: at the start, after a line feed, or
    // after a CR that stands at the start or after a line feed.
    if (p == 0 || head[p - 1] == '\n') return p + 1;
    // For "\r\n\r\n", p=3 sees '\r' at 2 and '\n' at 1 and returns 4. A head that is just "\r\n"
    // returns 2.
    if (head[p - 1] == '\r' && (p == 1 || head[p - 2] == '\n')) return p + 1;
  }
  return 0;
}

int ParseCgiHead(std::string_view head, CgiAnswer& answer, char* fields) {
  // The answer is reset so values from an earlier parse never carry over.
  answer = CgiAnswer{};
  bool hasStatus = false;
  bool hasLocation = false;
  std::size_t written = 0;
  std::size_t count = 0;
  while (!head.empty()) {
    const std::size_t lineFeed = head.find('\n');
    std::string_view line = head.substr(0, lineFeed);
    head.remove_prefix(lineFeed == std::string_view::npos ? head.size() : lineFeed + 1);
    // The CR is stripped so CRLF and bare LF line ends parse the same way.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the empty line ends the head

    std::size_t nameLength = 0;
    while (nameLength < line.size() && IsTokenCharacter(line[nameLength])) ++nameLength;
    // A blank before the colon is not a token character, so "Name : v" is rejected.
    if (nameLength == 0 || nameLength == line.size() || line[nameLength] != ':') return -1;
    const std::string_view name = line.substr(0, nameLength);
    const std::string_view value = TrimBlanks(line.substr(nameLength + 1));
    if (!IsValue(value)) return -1;
    ++count;
    if (EqualsIgnoreCase(name, "Status")) {
      // A second Status line fails the head, even when it repeats the same code.
      if (hasStatus || !ReadStatus(value, answer)) return -1;
      hasStatus = true;
      continue;
    }
    // The Content-Length is checked here but still copied into fields, where MakeCgiResponse marks
    // it as the body length.
    if (EqualsIgnoreCase(name, "Content-Length") && !ReadContentLength(value, answer)) return -1;
    if (EqualsIgnoreCase(name, "Location")) hasLocation = true;
    // Dropped fields still count, so a head made only of Date or Server lines is valid.
    if (IsDropped(name)) continue;
    // A 3-byte line "X:\n" grows to the 5-byte "X: \r\n". The static_assert below bounds the total
    // within kCgiFieldsSize.
    std::memcpy(fields + written, name.data(), name.size());
    written += name.size();
    std::memcpy(fields + written, ": ", 2);
    written += 2;
    std::memcpy(fields + written, value.data(), value.size());
    written += value.size();
    std::memcpy(fields + written, "\r\n", 2);
    written += 2;
  }
  if (count == 0) return -1;
  if (!hasStatus && hasLocation) {
    answer.code = 302;
    answer.statusText = kRedirectStatus;
  }
  // A 204 carries no body, so any announced length is removed from both fields and answer.
  if (answer.code == 204 && answer.contentLength >= 0) {
    written = DropCgiContentLength(fields, written);
    answer.contentLength = -1;
  }
  return static_cast<int>(written);
}
void MakeCgiResponse(const CgiAnswer& answer, std::string_view written, const char* date, Response& response) {
  response.code = answer.code;
  response.reason = {};
  SplitStatusText(answer.statusText, response.code, response.reason);
  // A program's head is rewritten for every request, one without a protocol too.
  response.headWithoutVersion = true;
  response.body = BodySource::Produced(BodyKind::kPipe, answer.contentLength);
  response.Add("Date", date);
  response.Add("Server", kServerName);
  response.Add("Connection", {}, FieldRole::kConnection);
  // ParseCgiHead dropped the program's own Connection and Transfer-Encoding, so these role-tagged
  // fields are the only framing fields in the response.
  response.Add("Transfer-Encoding", "chunked", FieldRole::kChunked);
  while (!written.empty()) {
    // Lines as ParseCgiHead writes them: "Name: value\r\n".
    const std::size_t end = written.find("\r\n");
    const std::string_view line = written.substr(0, end);
    written.remove_prefix(end == std::string_view::npos ? written.size() : end + 2);
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    // Each written line has ": " after the name; the guard yields an empty value when nothing
    // follows it.
    const std::string_view value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string_view();
    response.Add(name, value,
                 EqualsIgnoreCase(name, "Content-Length") ? FieldRole::kContentLength : FieldRole::kPlain);
  }
}

static_assert(kCgiFieldsSize >= 2 * kCgiHeadSize, "a line of three bytes (\"X:\\n\") grows by two at most");

}  // namespace halbek
