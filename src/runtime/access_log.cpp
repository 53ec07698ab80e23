#include "runtime/access_log.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "http/date.h"

namespace halbek {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Appends into the line, leaving room for the line end that every line keeps.
class LineWriter {
 public:
  explicit LineWriter(char* line) : line_(line) {}

  void Append(std::string_view text) {
    if (full_) return;
    const std::size_t room = kLimit - length_;
    const std::size_t count = text.size() < room ? text.size() : room;
    std::memcpy(line_ + length_, text.data(), count);
    length_ += count;
    full_ = count < text.size();
  }

  // Request fields come from the client: control bytes become \xHH and
  // '"' and '\' get a backslash, so no client can forge or break a line.
  void AppendEscaped(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
      if (*p < 0x20 || *p == 0x7F) {
        const char escaped[4] = {'\\', 'x', kHexDigits[*p >> 4], kHexDigits[*p & 0xF]};
        if (!AppendWhole({escaped, 4})) return;
      } else if (*p == '"' || *p == '\\') {
        const char escaped[2] = {'\\', static_cast<char>(*p)};
        if (!AppendWhole({escaped, 2})) return;
      } else {
        if (!AppendWhole({reinterpret_cast<const char*>(p), 1})) return;
      }
    }
  }

  void AppendNumber(long long value) {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    Append({digits, static_cast<std::size_t>(end - digits)});
  }

  std::size_t Finish() {
    std::memcpy(line_ + length_, kLineEnd.data(), kLineEnd.size());
    length_ += kLineEnd.size();
    line_[length_] = '\0';
    return length_;
  }

 private:
  static constexpr std::size_t kLimit = kMaxLogLine - kLineEnd.size();

  bool AppendWhole(std::string_view piece) {
    if (full_ || length_ + piece.size() > kLimit) {
      full_ = true;  // an escape is never cut in half; nothing follows the cut
      return false;
    }
    std::memcpy(line_ + length_, piece.data(), piece.size());
    length_ += piece.size();
    return true;
  }

  char* line_;
  std::size_t length_ = 0;
  bool full_ = false;
};

const char* OrNone(const char* field) { return field != nullptr ? field : "none"; }

// At least two digits, as "%02d" writes them.
char* PutTwoDigits(char* out, int value) {
  if (value < 0 || value > 99) return std::to_chars(out, out + 12, value).ptr;
  *out++ = static_cast<char>('0' + value / 10);
  *out++ = static_cast<char>('0' + value % 10);
  return out;
}

}  // namespace

std::size_t FormatAccessLogLine(const Connection& connection, const CalendarTime& time, char* line) {
  const Request& request = connection.request;
  LineWriter writer(line);

  writer.Append(connection.remoteAddress.empty() ? std::string_view("-")
                                                 : std::string_view(connection.remoteAddress));
  // "%02d/%s/%d:%02d:%02d:%02d %c%02d%02d", written by hand: it is on every
  // line. The zone is the real offset of the local time written.
  const int offset = time.utcOffsetMinutes;
  const int absOffset = std::abs(offset);
  const int month = (time.month >= 1 && time.month <= 12) ? time.month : 1;
  char timeText[64];
  char* out = timeText;
  out = PutTwoDigits(out, time.day);
  *out++ = '/';
  std::memcpy(out, MonthAbbreviation(month), 3);
  out += 3;
  *out++ = '/';
  out = std::to_chars(out, out + 12, time.year).ptr;
  *out++ = ':';
  out = PutTwoDigits(out, time.hour);
  *out++ = ':';
  out = PutTwoDigits(out, time.minute);
  *out++ = ':';
  out = PutTwoDigits(out, time.second);
  *out++ = ' ';
  *out++ = offset < 0 ? '-' : '+';
  out = PutTwoDigits(out, absOffset / 60);
  out = PutTwoDigits(out, absOffset % 60);
  const int timeLength = static_cast<int>(out - timeText);
  writer.Append(" - - [");
  writer.Append({timeText, static_cast<std::size_t>(timeLength)});
  writer.Append("] \"");
  writer.AppendEscaped(OrNone(request.methodName));
  writer.Append(" ");
  writer.AppendEscaped(request.rawUri != nullptr ? request.rawUri : "-");
  writer.Append(" ");
  writer.AppendEscaped(OrNone(request.protocol));
  writer.Append("\" ");
  writer.AppendNumber(request.status);
  writer.Append(" ");
  writer.AppendNumber(request.bytesSent);
  writer.Append(" \"");
  writer.AppendEscaped(OrNone(request.referer));
  writer.Append("\" \"");
  writer.AppendEscaped(OrNone(request.userAgent));
  writer.Append("\"");
  return writer.Finish();
}

namespace {

// A worker holds its lines back and writes them in one go: when the next line
// would not fit or goes to another log, when the first one has waited
// kMostHoldMs, and before the worker waits for anything (FlushAccessLog).
// Each write carries whole lines only, so lines never interleave.
constexpr std::size_t kHeldBytes = 8 * 1024;
constexpr std::int64_t kMostHoldMs = 100;
static_assert(kHeldBytes >= 2 * (kMaxLogLine + 1), "a batch holds more than one line");

struct HeldLines {
  File* file = nullptr;
  // The configuration the file belongs to, kept until the lines are written:
  // a reload may otherwise let it go meanwhile.
  std::shared_ptr<ServerConfig> owner;
  std::size_t length = 0;
  std::int64_t firstMs = 0;
  char bytes[kHeldBytes];
};
thread_local HeldLines held;

}  // namespace

bool HoldsAccessLogLines() { return held.length != 0; }

void FlushAccessLog() {
  if (held.length == 0) return;
  held.file->Write(held.bytes, held.length);  // the result is not examined
  held.length = 0;
  held.owner.reset();
}

void WriteAccessLog(const Connection& connection) {
  if (connection.server == nullptr) return;
  // Local time changes once a second; each worker keeps the last one it read.
  thread_local std::int64_t cachedSecond = -1;
  thread_local CalendarTime cachedTime;
  const std::int64_t now = SecondsNow();
  if (now != cachedSecond) {
    if (!LocalFromSeconds(now, cachedTime)) cachedTime = LocalNow();
    cachedSecond = now;
  }
  File* file = &connection.server->logFile;
  if (held.length != 0 && (held.file != file || kHeldBytes - held.length < kMaxLogLine + 1)) {
    FlushAccessLog();
  }
  const std::int64_t nowMs = MonotonicMs();
  if (held.length == 0) {
    held.file = file;
    held.owner = connection.config;
    held.firstMs = nowMs;
  }
  held.length += FormatAccessLogLine(connection, cachedTime, held.bytes + held.length);
  if (nowMs - held.firstMs >= kMostHoldMs) FlushAccessLog();
}

}  // namespace halbek
