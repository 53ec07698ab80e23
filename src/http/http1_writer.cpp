#include "http/http1_writer.h"

#include <charconv>
#include <cstring>
#include <string>

#include "http/exchange.h"
#include "http/response.h"
#include "http/send.h"

namespace halbek {

namespace {

constexpr std::string_view kProtocol11 = "HTTP/1.1 ";
constexpr std::string_view kProtocol10 = "HTTP/1.0 ";
constexpr std::string_view kClosing = "close";
constexpr std::string_view kClose = "Close";
constexpr std::string_view kKeepAlive = "Keep-Alive";
constexpr std::size_t kCodeDigits = 3;
constexpr std::size_t kNumberDigits = 20;  // an unsigned 64-bit value

bool IsProduced(BodyKind kind) { return kind == BodyKind::kPipe || kind == BodyKind::kStream; }

// The value a field carries on this plan; false when it is left out.
bool FieldValue(const ResponseField& field, const Response& response, const Http1Plan& plan,
                std::string_view& value, char* digits) {
  switch (field.role) {
    case FieldRole::kPlain: value = field.value; return true;
    case FieldRole::kContentLength:
      if (!field.value.empty()) {
        value = field.value;
      } else {
        const char* end = std::to_chars(digits, digits + kNumberDigits, response.body.length).ptr;
        value = std::string_view(digits, static_cast<std::size_t>(end - digits));
      }
      return true;
    case FieldRole::kConnection: value = plan.connection; return true;
    case FieldRole::kChunked: value = field.value; return plan.framing == Http1Framing::kChunked;
  }
  return false;
}

// Writes the head's pieces, or only counts them (out null); past capacity
// it stops writing and says so.
class HeadOut {
 public:
  HeadOut(char* out, std::size_t capacity) : out_(out), capacity_(capacity) {}
  void Put(std::string_view text) {
    if (text.empty()) return;  // an empty view may hold no pointer at all
    if (out_ != nullptr) {
      if (text.size() > capacity_ - size_) {
        out_ = nullptr;
        overflow_ = true;
      } else {
        std::memcpy(out_ + size_, text.data(), text.size());
      }
    }
    size_ += text.size();
  }
  std::size_t Size() const { return overflow_ ? kHttp1HeadTooLarge : size_; }

 private:
  char* out_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  bool overflow_ = false;
};

std::size_t PutHead(const Response& response, const Http1Plan& plan, char* out, std::size_t capacity) {
  if (!plan.head) return 0;
  HeadOut head(out, capacity);
  head.Put(response.http10 ? kProtocol10 : kProtocol11);
  char code[kCodeDigits + 1];
  const int number = response.code;
  code[0] = static_cast<char>('0' + number / 100 % 10);
  code[1] = static_cast<char>('0' + number / 10 % 10);
  code[2] = static_cast<char>('0' + number % 10);
  code[3] = ' ';
  head.Put({code, sizeof code});
  head.Put(response.reason);
  head.Put("\r\n");
  char digits[kNumberDigits];
  for (const ResponseField& field : response.Fields()) {
    std::string_view value;
    if (!FieldValue(field, response, plan, value, digits)) continue;
    head.Put(field.name);
    head.Put(": ");
    head.Put(value);
    head.Put("\r\n");
  }
  head.Put("\r\n");
  return head.Size();
}

}  // namespace

Http1Plan PlanHttp1(Connection& connection, const Response& response) {
  const Request& request = connection.request;
  Http1Plan plan;
  plan.head = response.headWithoutVersion || VersionMajor(request.version) != 0;
  // A request line without a protocol gets the body even for HEAD: it has
  // nothing else.
  const bool bodyless = (request.method == kMethodHead && plan.head) || response.code == 204 || response.code == 304;
  plan.body = response.body.kind != BodyKind::kNone && !bodyless;
  if (response.http10) {
    plan.framing = Http1Framing::kClose;
  } else if (!plan.body) {
    plan.framing = Http1Framing::kNone;
  } else if (IsProduced(response.body.kind)) {
    // A produced body's length is only announced: an HTTP/1.0 client reads
    // it up to the connection's end.
    if (!IsVersionAbove10(request.version)) {
      plan.framing = Http1Framing::kClose;
    } else {
      plan.framing = response.body.HasLength() ? Http1Framing::kLength : Http1Framing::kChunked;
    }
  } else {
    plan.framing = Http1Framing::kLength;
  }
  if (plan.framing == Http1Framing::kClose) {
    connection.requestsLeft = 1;
    plan.connection = kClosing;
  } else if (response.keepAlive == KeepAlive::kByCountdown) {
    plan.connection = connection.requestsLeft == 1 ? kClose : kKeepAlive;
  } else {
    plan.connection = ApplyKeepAliveRule(connection);
  }
  return plan;
}

Http1Plan PlanAnswer(Connection& connection, const Response& response) {
  if (connection.exchange == nullptr) return PlanHttp1(connection, response);
  Http1Plan plan;
  plan.head = false;
  plan.body = GiveExchangeHead(connection, response);
  if (!plan.body) {
    plan.framing = Http1Framing::kNone;
  } else {
    plan.framing = response.body.HasLength() ? Http1Framing::kLength : Http1Framing::kClose;
  }
  return plan;
}

std::size_t Http1HeadSize(const Response& response, const Http1Plan& plan) {
  return PutHead(response, plan, nullptr, 0);
}

std::size_t WriteHttp1Head(const Response& response, const Http1Plan& plan, char* out, std::size_t capacity) {
  return PutHead(response, plan, out, capacity);
}

Http1Sent SendHttp1Response(Connection& connection, const Response& response) {
  // A stream of an HTTP/2 connection: its session writes the answer.
  if (connection.exchange != nullptr) return AnswerExchange(connection, response) ? Http1Sent::kDone : Http1Sent::kNothing;
  Request& request = connection.request;
  const Http1Plan plan = PlanHttp1(connection, response);
  const BodySource& body = response.body;
  const std::string_view bytes = plan.body && body.kind == BodyKind::kBytes ? body.bytes : std::string_view();
  const bool file = plan.body && body.kind == BodyKind::kFile;
  // The head goes in the buffer, in one pass; a head too large for it (a
  // very long Location) or bytes that do not fit beside it go in a string.
  char buffer[kTransferBufferSize];
  std::string large;
  char* out = buffer;
  std::size_t headSize = WriteHttp1Head(response, plan, buffer, sizeof buffer);
  if (headSize == kHttp1HeadTooLarge || (!file && headSize + bytes.size() > sizeof buffer)) {
    headSize = Http1HeadSize(response, plan);
    large.resize(headSize + bytes.size());
    out = large.data();
    WriteHttp1Head(response, plan, out, large.size());
  }
  if (file) {
    const auto length = static_cast<std::uint64_t>(body.length);
    if (body.offset == 0 && out == buffer) {
      // The head and the file's first bytes in one send.
      return SendFileBody(*body.file, length, buffer, sizeof buffer, headSize, connection) == -1
                 ? Http1Sent::kNothing
                 : Http1Sent::kDone;
    }
    if (headSize > 0 && SendResponseBytes(connection, out, headSize, length > 0) <= 0) return Http1Sent::kFailed;
    SendFileExactly(connection, *body.file, body.offset, length);
    return Http1Sent::kDone;
  }
  // The head and bytes in one send; a produced body follows from its handler.
  const std::size_t total = headSize + bytes.size();
  if (total == 0) return Http1Sent::kDone;
  if (!bytes.empty()) std::memcpy(out + headSize, bytes.data(), bytes.size());
  if (SendResponseBytes(connection, out, total) <= 0) return Http1Sent::kFailed;
  request.bytesSent += static_cast<long long>(bytes.size());
  return Http1Sent::kDone;
}

}  // namespace halbek
