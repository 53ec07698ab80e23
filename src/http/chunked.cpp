/*
 * Decodes a chunked HTTP/1.1 body a slice at a time. Next runs a state machine through the size
 * line, the chunk data, the CR LF after the data, and the trailer lines. Each piece of data it
 * returns is a view into the caller's input. A line split across calls collects in line_, bounded
 * by kMaxChunkLine, and trailer bytes are counted against kMaxChunkTrailer. Once kError or kEnd is
 * reached, every later call returns it again. The size of each chunk and the running total of
 * decoded bytes are both held to kMaxChunkSize.
 */
#include "http/chunked.h"

#include <algorithm>
#include <array>
#include <limits>

#include "config/ascii.h"

namespace halbek {

namespace {

// The largest signed 64-bit value, so that every chunk size and the running total of decoded bytes
// fit a signed count.
constexpr std::uint64_t kMaxChunkSize = std::numeric_limits<std::int64_t>::max();

// Marks the bytes allowed in a token: the listed punctuation, digits and ASCII letters; every
// other byte, including all bytes above 0x7F, stays false.
constexpr std::array<bool, 256> MakeTokenTable() {
  std::array<bool, 256> table{};
  for (const char* c = "!#$%&'*+-.^_`|~"; *c != '\0'; ++c) table[static_cast<unsigned char>(*c)] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  return table;
}
constexpr std::array<bool, 256> kTokenTable = MakeTokenTable();

bool IsToken(char c) { return kTokenTable[static_cast<unsigned char>(c)]; }

// Returns -1 for any byte that is not a hex digit, which is what ends the digit run in
// ParseChunkSizeLine.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void SkipBlanks(std::string_view& text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
}

std::size_t TokenLength(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size() && IsToken(text[length])) ++length;
  return length;
}

// A quoted string at the front of text: '"', text or backslash pairs, '"'.
std::size_t QuotedLength(std::string_view text) {
  // 0 means there is no valid quoted string: no opening quote, no closing quote, a backslash as
  // the last byte, or a control byte other than tab. The length counts both quotes, so "a\"b" in
  // quotes gives 6.
  if (text.empty() || text.front() != '"') return 0;
  for (std::size_t at = 1; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"') return at + 1;
    if (c == '\\') {
      if (++at == text.size()) return 0;
      const auto escaped = static_cast<unsigned char>(text[at]);
      if ((escaped < 0x20 && escaped != '\t') || escaped == 0x7F) return 0;
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7F) return 0;
  }
  return 0;
}

// A trailer line: a field name, ':', a value without control bytes but tab.
bool IsTrailerField(std::string_view line) {
  // The colon must follow the name directly, so "Name :" fails, while an empty value after the
  // colon passes.
  const std::size_t name = TokenLength(line);
  if (name == 0 || name == line.size() || line[name] != ':') return false;
  for (char c : line.substr(name + 1)) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return true;
}

}  // namespace

bool ParseChunkSizeLine(std::string_view line, std::uint64_t& size) {
  std::size_t digits = 0;
  std::uint64_t value = 0;
  while (digits < line.size() && HexValue(line[digits]) >= 0) {
    // This check before the shift keeps value << 4 | 15 at or below kMaxChunkSize, so the number
    // never overflows; leading zeros pass because value stays 0.
    if (value > (kMaxChunkSize >> 4)) return false;
    value = value << 4 | static_cast<std::uint64_t>(HexValue(line[digits]));
    ++digits;
  }
  if (digits == 0 || value > kMaxChunkSize) return false;
  line.remove_prefix(digits);
  // Extensions: *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
  for (;;) {
    const std::size_t before = line.size();
    SkipBlanks(line);
    if (line.empty()) {
      // Blanks with nothing after them fail, so "5" passes but "5 " and "5;a " do not.
      if (line.size() != before) return false;  // blanks end no line
      break;
    }
    if (line.front() != ';') return false;
    line.remove_prefix(1);
    SkipBlanks(line);
    const std::size_t name = TokenLength(line);
    if (name == 0) return false;
    line.remove_prefix(name);
    SkipBlanks(line);
    // A name with no "=" after it is a whole extension, and the loop moves on to the next one.
    if (line.empty() || line.front() != '=') continue;
    line.remove_prefix(1);
    SkipBlanks(line);
    // This value is the length of the extension's value and hides the parsed number, which the
    // outer value still holds for size below.
    const std::size_t value = line.starts_with('"') ? QuotedLength(line) : TokenLength(line);
    if (value == 0) return false;
    line.remove_prefix(value);
  }
  size = value;
  return true;
}

// Records kError so that every later call to Next returns kError without reading input.
ChunkedDecoder::Step ChunkedDecoder::Fail() {
  state_ = State::kError;
  return Step::kError;
}

// Moves input up to and including the first line feed into line_; the limit counts the CR LF. It
// returns true only for a whole line ending in CR LF, stripped of that pair. False with the state
// unchanged means more input is needed; false with kError means the line is too long or malformed.
bool ChunkedDecoder::TakeLine(std::string_view& input, std::size_t limit) {
  const std::size_t lineFeed = input.find('\n');
  const std::size_t take = lineFeed == std::string_view::npos ? input.size() : lineFeed + 1;
  if (line_.size() + take > limit) {
    state_ = State::kError;
    return false;
  }
  line_.append(input.substr(0, take));
  input.remove_prefix(take);
  if (lineFeed == std::string_view::npos) return false;
  // CR LF ends the line; a CR anywhere else, or a bare line feed, is wrong.
  if (line_.size() < 2 || line_[line_.size() - 2] != '\r' ||
      line_.find('\r') != line_.size() - 2) {
    state_ = State::kError;
    return false;
  }
  line_.resize(line_.size() - 2);
  return true;
}

ChunkedDecoder::Step ChunkedDecoder::ReadSizeLine() {
  std::uint64_t size = 0;
  if (!ParseChunkSizeLine(line_, size)) return Fail();
  line_.clear();
  // A size of 0 is the last chunk; the trailer section follows it.
  if (size == 0) {
    state_ = State::kTrailer;
  } else {
    // Refuses a chunk that would carry the total decoded length past kMaxChunkSize.
    if (decoded_ > kMaxChunkSize - size) return Fail();
    left_ = size;
    state_ = State::kData;
  }
  return Step::kMore;
}

ChunkedDecoder::Step ChunkedDecoder::Next(std::string_view& input, std::string_view& data) {
  data = {};
  for (;;) {
    switch (state_) {
      case State::kError: return Step::kError;
      case State::kEnd: return Step::kEnd;
      case State::kSizeLine:
        // An incomplete line keeps its bytes in line_ and asks for more input; only a too long or
        // malformed line is an error.
        if (!TakeLine(input, kMaxChunkLine)) return state_ == State::kError ? Step::kError : Step::kMore;
        if (ReadSizeLine() == Step::kError) return Step::kError;
        break;
      case State::kData: {
        if (input.empty()) return Step::kMore;
        // Takes at most what is left of the chunk; data stays valid only as long as the caller's
        // input buffer.
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, input.size()));
        data = input.substr(0, take);
        input.remove_prefix(take);
        left_ -= take;
        decoded_ += take;
        // kData is returned even when input still holds bytes, so the caller must call again with
        // what is left.
        if (left_ == 0) state_ = State::kDataEnd;
        return Step::kData;
      }
      case State::kDataEnd:
        // Exactly CR LF after the data.
        if (!TakeLine(input, 2)) return state_ == State::kError ? Step::kError : Step::kMore;
        if (!line_.empty()) return Fail();
        state_ = State::kSizeLine;
        break;
      case State::kTrailer: {
        // Counts bytes taken before testing for errors, so trailer lines split across calls add up
        // against kMaxChunkTrailer.
        const std::size_t available = input.size();
        const bool complete = TakeLine(input, kMaxChunkLine);
        trailerBytes_ += available - input.size();
        if (state_ == State::kError || trailerBytes_ > kMaxChunkTrailer) return Fail();
        if (!complete) return Step::kMore;
        // An empty line ends the trailer section and the whole body.
        if (line_.empty()) {
          state_ = State::kEnd;
          return Step::kEnd;
        }
        if (!IsTrailerField(line_)) return Fail();
        line_.clear();
        break;
      }
    }
  }
}

}  // namespace halbek
