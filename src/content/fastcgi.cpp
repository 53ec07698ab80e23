#include "content/fastcgi.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "config/ascii.h"
#include "config/printable.h"
#include "content/cgi.h"
#include "content/cgi_head.h"
#include "content/fastcgi_record.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/socket.h"
#include "platform/wait_hook.h"

namespace halbek {

namespace {

constexpr std::uint16_t kRequestId = 1;  // one request at a time on each connection
constexpr int kBadGateway = 502;
// Bytes of a responder's answer taken per receive.
constexpr std::size_t kReceiveBlock = 16 * 1024;
// A POST body in a file goes to the responder in blocks of this size (one
// STDIN record each, aligned).
constexpr std::size_t kBodyBlock = 64 * 1024 - 8;
static_assert(kBodyBlock <= kFcgiMaxContent && kBodyBlock % kFcgiAlignment == 0);
// A STDERR line longer than this goes to the console in pieces.
constexpr std::size_t kStderrLine = 1024;
// Variables of the CGI environment that do not go to a responder as they
// are: the platform's own, and those a responder needs in another form.
constexpr std::string_view kReplacedVariables[] = {"SystemRoot", "SCRIPT_NAME", "SCRIPT_FILENAME",
                                                   "DOCUMENT_ROOT", "REQUEST_URI"};

// Fields of one connection's hop, which an answer may not set for the
// client's.
constexpr std::string_view kHopByHopFields[] = {"Connection", "Keep-Alive", "Transfer-Encoding", "TE", "Trailer",
                                                "Upgrade", "Proxy-Connection", "Proxy-Authenticate",
                                                "Proxy-Authorization"};

bool IsHopByHop(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = TrimBlanks(line.substr(0, colon));
  return std::any_of(std::begin(kHopByHopFields), std::end(kHopByHopFields),
                     [name](std::string_view field) { return EqualsIgnoreCase(name, field); });
}

// The head without its hop-by-hop lines; the rest as it came.
std::string WithoutHopByHop(std::string_view head) {
  std::string kept;
  kept.reserve(head.size());
  while (!head.empty()) {
    const std::size_t end = std::min(head.find('\n'), head.size() - 1) + 1;
    const std::string_view line = head.substr(0, end);
    if (!IsHopByHop(line)) kept.append(line);
    head.remove_prefix(end);
  }
  return kept;
}

// A request's wait for a connection to its responder, while as many as
// the limit are open and none is idle.
struct ResponderWaiter {
  Connection* connection = nullptr;  // woken when a place comes; null: its worker waits for it
  struct ResponderAddress* slot = nullptr;
  ResponderWaiter* next = nullptr;
  bool queued = false;
  bool granted = false;  // a place came: socket holds an idle connection, or is closed (open a new one)
  Socket socket;
};

// Connections to one responder address: the idle ones, how many are open in
// all (never past the limit), and the requests waiting for one, oldest first.
struct ResponderAddress {
  std::string address;
  std::vector<Socket> idle;
  int open = 0;
  int limit = 1;  // as the last request for a connection found it
  ResponderWaiter* first = nullptr;
  ResponderWaiter* last = nullptr;
};

void (*wakeUpHook)(Connection& connection) = nullptr;

// Connections to responders, kept between requests and shared by the workers.
// Lock order: this pool's lock, then the worker pool's (a wake-up takes it).
class ResponderPool {
 public:
  // A place for one connection to address: true with socket an idle
  // connection, or closed when a new one is to be opened in the place;
  // false when the waiter was queued for one (behind those queued before).
  // Without a waiter, false at once.
  bool Acquire(const std::string& address, int limit, ResponderWaiter* waiter, Socket& socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    ResponderAddress& slot = Find(address);
    slot.limit = limit;
    if (slot.first == nullptr) {
      if (!slot.idle.empty()) {
        socket = std::move(slot.idle.back());
        slot.idle.pop_back();
        return true;
      }
      if (slot.open < slot.limit) {
        ++slot.open;
        return true;
      }
    }
    if (waiter == nullptr) return false;
    waiter->slot = &slot;
    waiter->queued = true;
    waiter->next = nullptr;
    (slot.last == nullptr ? slot.first : slot.last->next) = waiter;
    slot.last = waiter;
    return false;
  }

  // The place a queued waiter was given, as Acquire gives it: true; false
  // while it still waits. With leave, one still waiting leaves the queue.
  bool Collect(ResponderWaiter& waiter, Socket& socket, bool leave) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiter.granted) {
      waiter.granted = false;
      socket = std::move(waiter.socket);
      return true;
    }
    if (leave) LeaveLocked(waiter);
    return false;
  }

  // Waits up to timeoutMs (0: no limit) for a queued waiter's place.
  void AwaitPlace(ResponderWaiter& waiter, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto placed = [&waiter] { return waiter.granted || !waiter.queued; };
    if (timeoutMs <= 0) {
      freed_.wait(lock, placed);
    } else {
      freed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), placed);
    }
  }

  // The waiter's request ended: it leaves the queue, and a place it was
  // given and did not take goes to the next one.
  void Cancel(ResponderWaiter& waiter) {
    std::lock_guard<std::mutex> lock(mutex_);
    LeaveLocked(waiter);
    if (!waiter.granted) return;
    waiter.granted = false;
    ResponderAddress& slot = *waiter.slot;
    if (waiter.socket.IsOpen()) {
      slot.idle.push_back(std::move(waiter.socket));
    } else {
      --slot.open;
    }
    GrantLocked(slot);
  }

  // The connection may carry another request.
  void PutBack(const std::string& address, Socket& socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    ResponderAddress& slot = Find(address);
    if (slot.open > slot.limit) {  // a reload lowered the limit
      socket.Close();
      --slot.open;
    } else {
      slot.idle.push_back(std::move(socket));
    }
    GrantLocked(slot);
  }

  // A connection was closed, or a place went unused.
  void Drop(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    ResponderAddress& slot = Find(address);
    --slot.open;
    GrantLocked(slot);
  }

 private:
  ResponderAddress& Find(const std::string& address) {
    for (ResponderAddress& slot : addresses_) {
      if (slot.address == address) return slot;
    }
    ResponderAddress& slot = addresses_.emplace_back();
    slot.address = address;
    return slot;
  }

  void LeaveLocked(ResponderWaiter& waiter) {
    if (!waiter.queued) return;
    waiter.queued = false;
    ResponderAddress& slot = *waiter.slot;
    ResponderWaiter* before = nullptr;
    for (ResponderWaiter* at = slot.first; at != nullptr; before = at, at = at->next) {
      if (at != &waiter) continue;
      (before == nullptr ? slot.first : before->next) = waiter.next;
      if (slot.last == &waiter) slot.last = before;
      break;
    }
    waiter.next = nullptr;
  }

  // Hands the places there are to the oldest waiters and wakes them.
  void GrantLocked(ResponderAddress& slot) {
    bool workerWaits = false;
    while (slot.first != nullptr && (!slot.idle.empty() || slot.open < slot.limit)) {
      ResponderWaiter& waiter = *slot.first;
      slot.first = waiter.next;
      if (slot.first == nullptr) slot.last = nullptr;
      waiter.next = nullptr;
      waiter.queued = false;
      waiter.granted = true;
      if (!slot.idle.empty()) {
        waiter.socket = std::move(slot.idle.back());
        slot.idle.pop_back();
      } else {
        ++slot.open;
      }
      if (waiter.connection != nullptr && wakeUpHook != nullptr) {
        wakeUpHook(*waiter.connection);
      } else {
        workerWaits = true;
      }
    }
    if (workerWaits) freed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable freed_;      // a worker that waits itself for a place waits here
  std::list<ResponderAddress> addresses_;  // a few: one per FastCGI address; never moved
};

ResponderPool& Pool() {
  static ResponderPool* pool = new ResponderPool;  // lives to the process's end, past every worker
  return *pool;
}

// The responder's STDERR, to the console one line at a time with the script's name.
class StderrLines {
 public:
  explicit StderrLines(std::string script) : script_(std::move(script)) {}
  void Take(std::string_view data) {
    while (!data.empty()) {
      const std::size_t newline = data.find('\n');
      const std::string_view part = data.substr(0, newline);
      const std::size_t room = kStderrLine - line_.size();
      line_.append(part.substr(0, room));
      if (newline == std::string_view::npos && part.size() <= room) return;
      Flush();
      data.remove_prefix(std::min(part.size(), room) + (newline != std::string_view::npos && part.size() <= room));
    }
  }
  void Flush() {
    if (line_.empty()) return;
    if (line_.back() == '\r') line_.pop_back();
    ConsolePrintf("%s: %s\r\n", script_.c_str(), Printable(line_).c_str());
    line_.clear();
  }

 private:
  std::string script_;
  std::string line_;
};

// A responder's answer on one connection to it, which holds a place in the
// pool from the start: its head gathered without waiting (GatherHead), then
// read as the relay reads a program's output; STDERR goes to the console on
// the way. The connection goes back to the pool when the answer ended as the
// protocol says, else it is closed.
class ResponderSource final : public AnswerSource {
 public:
  ResponderSource(std::string address, std::string script)
      : address_(std::move(address)), stderr_(std::move(script)) {}
  ~ResponderSource() override { Abandon(); }

  Socket& socket() { return socket_; }

  // A new connection in the same place: what the old one brought is dropped.
  void Restart() {
    socket_.Close();
    decoder_ = FcgiDecoder();
    pending_ = stdoutLeft_ = {};
    head_.clear();
    headEnd_ = 0;
    headFrom_ = 0;
    ended_ = failed_ = reusable_ = received_ = false;
  }

  // Takes what has come of the answer without waiting, until its head is
  // whole, the answer ended or failed, or the head filled its room: true
  // then, and Read gives the head first, without its hop-by-hop fields.
  // false when more must come first.
  bool GatherHead() {
    while (headEnd_ == 0 && head_.size() < kCgiHeadSize) {
      if (!Advance(Receive::kNoWait, 0)) return false;
      if (stdoutLeft_.empty()) break;  // ended or failed
      const std::size_t from = head_.size();
      const std::size_t take = std::min(stdoutLeft_.size(), kCgiHeadSize - from);
      head_.append(stdoutLeft_.substr(0, take));
      stdoutLeft_.remove_prefix(take);
      headEnd_ = FindCgiHeadEnd(head_, from);
    }
    if (headEnd_ != 0) {
      head_ = WithoutHopByHop(std::string_view(head_).substr(0, headEnd_)) + head_.substr(headEnd_);
    }
    return true;
  }

  // The connection failed before the responder sent a byte: a kept one it
  // had closed meanwhile.
  bool FailedUnanswered() const { return failed_ && !received_; }

  long Read(char* buffer, std::size_t size, int timeoutMs) override {
    if (headFrom_ < head_.size()) {
      const std::size_t count = std::min(size, head_.size() - headFrom_);
      std::memcpy(buffer, head_.data() + headFrom_, count);
      headFrom_ += count;
      return static_cast<long>(count);
    }
    Advance(Receive::kWait, timeoutMs);
    if (failed_) return -1;
    if (!stdoutLeft_.empty()) {
      const std::size_t count = std::min(size, stdoutLeft_.size());
      std::memcpy(buffer, stdoutLeft_.data(), count);
      stdoutLeft_.remove_prefix(count);
      return static_cast<long>(count);
    }
    return 0;  // ended
  }
  bool AtEnd() override {
    Advance(Receive::kNone, 0);
    return headFrom_ == head_.size() && ended_ && stdoutLeft_.empty();
  }
  bool Ready() override {
    if (headFrom_ < head_.size()) return true;
    Advance(Receive::kNoWait, 0);
    return !stdoutLeft_.empty();
  }
  void Abandon() override { Finish(false); }
  void Release() override { Finish(ended_ && reusable_); }
  int FailureStatus() const override { return kBadGateway; }
  Socket* WouldWaitOn() override {
    if (headFrom_ < head_.size()) return nullptr;
    return Advance(Receive::kNoWait, 0) ? nullptr : &socket_;
  }

 private:
  enum class Receive {
    kNone,    // only what has been received
    kNoWait,  // what has arrived
    kWait,    // waiting for it up to a time-out
  };

  // Decodes until there are STDOUT bytes to give, the answer ended or failed,
  // receiving more as how allows. false when a receive would have to wait.
  bool Advance(Receive how, int timeoutMs) {
    while (stdoutLeft_.empty() && !ended_ && !failed_) {
      const FcgiPiece piece = decoder_.Next(pending_);
      switch (piece.kind) {
        case FcgiPiece::Kind::kMore: {
          if (how == Receive::kNone || !socket_.IsOpen()) return true;
          long got;
          if (how == Receive::kNoWait) {
            got = socket_.ReceiveSome(input_, sizeof input_);
            if (got == kSocketWouldWait) return false;
          } else {
            socket_.SetReceiveTimeout(timeoutMs);
            got = socket_.Receive(input_, sizeof input_);
          }
          if (got <= 0) {
            failed_ = true;  // the responder went away, or fell silent, mid-answer
            return true;
          }
          received_ = true;
          pending_ = std::string_view(input_, static_cast<std::size_t>(got));
          break;
        }
        case FcgiPiece::Kind::kError: failed_ = true; return true;
        case FcgiPiece::Kind::kContent:
          if (piece.requestId != kRequestId) break;
          if (piece.type == kFcgiStdout) stdoutLeft_ = piece.data;
          if (piece.type == kFcgiStderr) stderr_.Take(piece.data);
          break;
        case FcgiPiece::Kind::kRecord:
          if (piece.type != kFcgiEndRequest || piece.requestId != kRequestId) break;  // others are passed over
          ended_ = true;
          // The protocol status is the body's fifth byte; nothing may follow.
          reusable_ = piece.data.size() == 8 && static_cast<std::uint8_t>(piece.data[4]) == kFcgiRequestComplete &&
                      pending_.empty() && decoder_.AtBoundary();
          break;
      }
    }
    return true;
  }

  void Finish(bool keep) {
    stderr_.Flush();
    if (!holdsPlace_) return;
    holdsPlace_ = false;
    if (keep && socket_.IsOpen()) {
      Pool().PutBack(address_, socket_);
      return;
    }
    socket_.Close();
    Pool().Drop(address_);
  }

  Socket socket_;
  std::string address_;
  StderrLines stderr_;
  FcgiDecoder decoder_;
  char input_[kReceiveBlock];
  std::string_view pending_;     // received, not yet decoded (in input_)
  std::string_view stdoutLeft_;  // STDOUT bytes not yet read (in input_)
  std::string head_;             // the head (and what came with it), read first
  std::size_t headEnd_ = 0;
  std::size_t headFrom_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  bool reusable_ = false;
  bool received_ = false;  // a byte came on this connection
  bool holdsPlace_ = true;
};

bool IsReplaced(std::string_view name) {
  return std::find(std::begin(kReplacedVariables), std::end(kReplacedVariables), name) !=
         std::end(kReplacedVariables);
}

// The target as the client sent it, path and query: what REQUEST_URI holds.
std::string RequestUri(const Connection& connection) {
  const Request& request = connection.request;
  std::string_view target = request.rawUri != nullptr ? std::string_view(request.rawUri) : std::string_view(connection.uri);
  if (!target.starts_with('/')) {  // absolute form: the path after the authority
    const std::size_t scheme = target.find("://");
    const std::size_t path = scheme == std::string_view::npos ? std::string_view::npos : target.find('/', scheme + 3);
    target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
  }
  std::string uri(target);
  if (request.queryString != nullptr) {
    uri += '?';
    uri += request.queryString;
  }
  return uri;
}

// BEGIN_REQUEST and PARAMS: the CGI environment with the script's own
// variables in the form a responder needs.
bool BuildRequestHead(std::string& out, const char* mappedPath, const Connection& connection,
                      std::string_view scriptName, std::string_view pathInfo) {
  auto environment = std::unique_ptr<char[]>(new (std::nothrow) char[kCgiEnvironmentSize]());
  if (environment == nullptr) return false;
  char workingDirectory[kCgiWorkingDirectorySize] = {};
  BuildCgiEnvironment(environment.get(), connection, workingDirectory, mappedPath);
  std::string params;
  params.reserve(4096);
  for (const char* entry = environment.get(); *entry != '\0'; entry += std::strlen(entry) + 1) {
    const std::string_view text(entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || IsReplaced(text.substr(0, equals))) continue;
    AppendNameValue(params, text.substr(0, equals), text.substr(equals + 1));
  }
  const std::string_view path(mappedPath);
  // The document root is the script's path less its place under the root.
  std::string_view root = path.ends_with(scriptName) ? path.substr(0, path.size() - scriptName.size())
                                                     : path.substr(0, path.rfind('/') + 1);
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  AppendNameValue(params, "SCRIPT_FILENAME", path);
  AppendNameValue(params, "SCRIPT_NAME", scriptName);
  AppendNameValue(params, "DOCUMENT_ROOT", root);
  AppendNameValue(params, "REQUEST_URI", RequestUri(connection));
  if (!pathInfo.empty()) AppendNameValue(params, "PATH_INFO", pathInfo);
  AppendBeginRequest(out, kRequestId, true);
  AppendStream(out, kFcgiParams, kRequestId, params);
  AppendStreamEnd(out, kFcgiParams, kRequestId);
  return true;
}

}  // namespace

// One request to a responder, from the wait for a connection to the head of
// its answer.
struct FastCgiExchange {
  enum class Stage {
    kStart,    // no connection asked for yet
    kQueued,   // waiting for a connection to come free
    kSending,  // the request goes out
    kHead,     // the answer's head comes
  };
  Stage stage = Stage::kStart;
  std::string address;  // the responder's (with members: the one chosen)
  const std::vector<std::string>* members = nullptr;  // spawned responders, in the entry
  std::string passOver;          // a spawned responder that could not be reached
  std::size_t membersTried = 0;  // of them, after the first
  std::string script;  // as the console names it
  // BEGIN_REQUEST, PARAMS, and a body held in memory as STDIN with its end.
  std::string request;
  File body;  // a body in a file: its STDIN records follow, a block at a time
  std::uint64_t bodyOffset = 0;
  bool inputEnded = false;    // the end of STDIN is in what is being sent, or went before it
  bool sendingHead = false;  // request is being sent; else out, a body record
  std::string out;           // the body record being sent
  std::size_t sentFrom = 0;  // bytes before this went out (of request, or of out)
  bool reused = false;      // the connection was kept from an earlier request
  bool retried = false;
  std::int64_t endsMs = kNoDeadline;  // the current stage's end
  ResponderWaiter waiter;
  std::unique_ptr<ResponderSource> source;

  ~FastCgiExchange() { Pool().Cancel(waiter); }
};

void FastCgiExchangeEnd::operator()(FastCgiExchange* exchange) const { delete exchange; }

namespace {

std::int64_t EndsAfter(std::int64_t nowMs, int waitMs) { return waitMs > 0 ? nowMs + waitMs : kNoDeadline; }

// The request's first records go out (again) on the source's connection.
void BeginSending(FastCgiExchange& exchange) {
  exchange.sendingHead = true;
  exchange.sentFrom = 0;
  exchange.bodyOffset = 0;
  exchange.inputEnded = !exchange.body.IsOpen();
  exchange.stage = FastCgiExchange::Stage::kSending;
  exchange.endsMs = EndsAfter(MonotonicMs(), Config().timeout);
}

// Takes up the place the pool gave: the idle connection in socket, else a
// new one. 0, or the error code of the connect.
int TakePlace(FastCgiExchange& exchange, Socket& socket) {
  exchange.source.reset(new (std::nothrow) ResponderSource(exchange.address, exchange.script));
  if (exchange.source == nullptr) {
    // The place goes back as unused.
    if (socket.IsOpen()) {
      Pool().PutBack(exchange.address, socket);
    } else {
      Pool().Drop(exchange.address);
    }
    return -1;
  }
  // One the responder closed while it waited says so at once: a new one takes its place.
  if (socket.IsOpen() && socket.HasPendingInput()) socket.Close();
  exchange.reused = socket.IsOpen();
  if (exchange.reused) {
    exchange.source->socket() = std::move(socket);
  } else {
    const int error = ConnectStream(exchange.source->socket(), exchange.address, Config().timeout);
    if (error != 0) return error;
  }
  BeginSending(exchange);
  return 0;
}

// The next STDIN record of a body in a file into out, or the end of STDIN.
bool NextBodyRecord(FastCgiExchange& exchange) {
  std::string& out = exchange.out;
  out.resize(kFcgiHeaderSize + kBodyBlock);
  const long got = exchange.body.ReadAt(out.data() + kFcgiHeaderSize, kBodyBlock, exchange.bodyOffset);
  if (got < 0) return false;
  if (got == 0) {
    out.clear();
    AppendStreamEnd(out, kFcgiStdin, kRequestId);
    exchange.inputEnded = true;
    return true;
  }
  const auto length = static_cast<std::size_t>(got);
  const std::size_t padding = (kFcgiAlignment - length % kFcgiAlignment) % kFcgiAlignment;
  WriteRecordHeader(out.data(), kFcgiStdin, kRequestId, length, padding);
  out.resize(kFcgiHeaderSize + length + padding);
  std::memset(out.data() + kFcgiHeaderSize + length, 0, padding);
  exchange.bodyOffset += length;
  return true;
}

// Sends what the socket takes of the request. 1 when all of it went out, 0
// when the rest waits for room, -1 when the responder failed to take it.
// progressed tells whether any byte went.
int SendRequest(FastCgiExchange& exchange, bool& progressed) {
  Socket& socket = exchange.source->socket();
  for (;;) {
    const std::string& data = exchange.sendingHead ? exchange.request : exchange.out;
    if (exchange.sentFrom == data.size()) {
      exchange.sendingHead = false;
      exchange.sentFrom = 0;
      if (exchange.inputEnded) return 1;
      if (!NextBodyRecord(exchange)) return -1;
      continue;
    }
    const long sent = socket.SendSome(data.data() + exchange.sentFrom, data.size() - exchange.sentFrom);
    if (sent == kSocketWouldWait) return 0;
    if (sent <= 0) return -1;
    exchange.sentFrom += static_cast<std::size_t>(sent);
    progressed = true;
  }
}

// Spawned responders are taken in turn, so that the load spreads.
std::atomic<unsigned> nextMember{0};

// A place at one of the spawned responders (each takes one connection at a
// time, being one process) but the one the request passes over: the first
// free one from the next in turn, else a place in the queue of that one.
bool AcquireMember(FastCgiExchange& exchange, Socket& socket) {
  const std::vector<std::string>& members = *exchange.members;
  const std::size_t first = nextMember.fetch_add(1, std::memory_order_relaxed) % members.size();
  const std::string* queueAt = nullptr;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string& address = members[(first + i) % members.size()];
    if (address == exchange.passOver) continue;
    if (queueAt == nullptr) queueAt = &address;
    if (Pool().Acquire(address, 1, nullptr, socket)) {
      exchange.address = address;
      return true;
    }
  }
  exchange.address = queueAt != nullptr ? *queueAt : members[first];
  return Pool().Acquire(exchange.address, 1, &exchange.waiter, socket);
}

// Spawned responders: the one chosen cannot be reached (it is starting
// again), so the request asks anew for a place at another, once for each.
// false when it has asked at every one.
bool TryAnotherMember(FastCgiExchange& exchange) {
  if (exchange.members == nullptr || ++exchange.membersTried >= exchange.members->size()) return false;
  exchange.passOver = exchange.address;
  exchange.source.reset();  // its place goes back
  exchange.stage = FastCgiExchange::Stage::kStart;
  return true;
}

// A kept connection that failed before the responder answered: the request
// goes once more, on a new one in its place, or (spawned responders) at
// another. false when that cannot be.
bool Retry(FastCgiExchange& exchange) {
  if (!exchange.reused || exchange.retried) return false;
  exchange.retried = true;
  exchange.reused = false;
  exchange.source->Restart();
  if (ConnectStream(exchange.source->socket(), exchange.address, Config().timeout) == 0) {
    BeginSending(exchange);
    return true;
  }
  return TryAnotherMember(exchange);
}

// The request ends without an answer: the client gets a 502.
int FailExchange(Connection& connection) {
  connection.fastcgi.reset();
  connection.request.status = kBadGateway;
  return -1;
}

}  // namespace

const FastCgiEntry* FindFastCgi(const Connection& connection, std::string_view mappedPath) {
  const std::string_view name = mappedPath.substr(mappedPath.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  const std::string_view extension = name.substr(dot);
  if (connection.server != nullptr) {
    for (const FastCgiEntry& entry : connection.server->fastcgi) {
      if (EqualsIgnoreCase(entry.extension, extension)) return &entry;
    }
  }
  for (const FastCgiEntry& entry : Config().fastcgi) {
    if (EqualsIgnoreCase(entry.extension, extension)) return &entry;
  }
  return nullptr;
}

std::string_view FastCgiIndexName(const Connection& connection) {
  if (connection.server != nullptr && !connection.server->fastcgiIndex.empty()) return connection.server->fastcgiIndex;
  return Config().fastcgiIndex;
}

int FastCgiConnectionLimit() {
  const int limit = Config().fastcgiMaxConnections;
  return limit > 0 ? limit : std::max(Config().maxThreadPoolSize, 1);
}

void SetResponderWakeUp(void (*wakeUp)(Connection& connection)) { wakeUpHook = wakeUp; }

int RunFastCgi(const char* mappedPath, Connection& connection, const FastCgiEntry& entry, File bodyFile,
               std::string_view scriptName, std::string_view pathInfo) {
  Request& request = connection.request;
  if (scriptName.empty()) scriptName = connection.uri;
  std::unique_ptr<FastCgiExchange, FastCgiExchangeEnd> exchange(new (std::nothrow) FastCgiExchange);
  if (exchange == nullptr || !BuildRequestHead(exchange->request, mappedPath, connection, scriptName, pathInfo)) {
    request.status = 500;
    return -1;
  }
  exchange->address = entry.address;
  if (!entry.members.empty()) exchange->members = &entry.members;
  exchange->script = scriptName;
  if (request.method == kMethodPost && bodyFile.IsOpen()) {
    exchange->body = std::move(bodyFile);
  } else {
    if (request.method == kMethodPost && !connection.body.empty()) {
      const auto size = std::min<std::size_t>(connection.body.size(), static_cast<std::size_t>(request.contentLength));
      AppendStream(exchange->request, kFcgiStdin, kRequestId, std::string_view(connection.body).substr(0, size));
    }
    AppendStreamEnd(exchange->request, kFcgiStdin, kRequestId);
  }
  // An HTTP/2 stream's record is not the connection the poller watches: its
  // worker waits for the responder itself, as for a CGI program.
  const bool parked = connection.outbox.enabled && connection.exchange == nullptr;
  exchange->waiter.connection = parked ? &connection : nullptr;
  connection.fastcgi = std::move(exchange);
  if (parked) return 1;
  // Without a poller the worker waits for each step itself.
  for (;;) {
    ResponderWait wait;
    const int result = ContinueFastCgi(connection, MonotonicMs(), wait);
    if (result != kResponderWait) return result;
    const std::int64_t leftMs = wait.untilMs == kNoDeadline ? 0 : std::max<std::int64_t>(wait.untilMs - MonotonicMs(), 1);
    if (wait.socket == nullptr) {
      Pool().AwaitPlace(connection.fastcgi->waiter, static_cast<int>(leftMs));
    } else if (!wait.socket->WaitUntil(wait.what, static_cast<int>(leftMs)) && PeerWaitsEnded()) {
      return FailExchange(connection);
    }
  }
}

int ContinueFastCgi(Connection& connection, std::int64_t nowMs, ResponderWait& wait) {
  using Stage = FastCgiExchange::Stage;
  FastCgiExchange& exchange = *connection.fastcgi;
  const int timeoutMs = Config().timeout;
  const char* script = exchange.script.c_str();
  // The responder's address as chosen by now (spawned ones: the one taken).
  const auto responder = [&exchange] { return exchange.address.c_str(); };
  for (;;) {
    switch (exchange.stage) {
      case Stage::kStart:
      case Stage::kQueued: {
        Socket socket;
        bool placed;
        if (exchange.stage == Stage::kStart) {
          exchange.endsMs = EndsAfter(nowMs, timeoutMs);
          placed = exchange.members != nullptr
                       ? AcquireMember(exchange, socket)
                       : Pool().Acquire(exchange.address, FastCgiConnectionLimit(), &exchange.waiter, socket);
          exchange.stage = Stage::kQueued;
        } else {
          placed = Pool().Collect(exchange.waiter, socket, nowMs >= exchange.endsMs);
        }
        if (!placed) {
          if (nowMs >= exchange.endsMs) {
            ConsolePrintf("FastCGI %s: no connection to %s came free within %d ms\r\n", script, responder(), timeoutMs);
            return FailExchange(connection);
          }
          wait = {IoWait::kReadable, nullptr, exchange.endsMs};
          return kResponderWait;
        }
        const int error = TakePlace(exchange, socket);
        if (error > 0 && TryAnotherMember(exchange)) break;
        if (error != 0) {
          ConsolePrintf("FastCGI %s: no connection to %s (error %d)\r\n", script, responder(), error);
          return FailExchange(connection);
        }
        break;
      }
      case Stage::kSending: {
        bool progressed = false;
        const int sent = SendRequest(exchange, progressed);
        if (sent < 0) {
          if (Retry(exchange)) break;
          ConsolePrintf("FastCGI %s: %s did not take the request\r\n", script, responder());
          return FailExchange(connection);
        }
        if (sent == 0) {
          // The responder must take some of it in every Timeout.
          if (progressed) exchange.endsMs = EndsAfter(nowMs, timeoutMs);
          if (nowMs >= exchange.endsMs) {
            ConsolePrintf("FastCGI %s: %s took nothing of the request for %d ms\r\n", script, responder(), timeoutMs);
            return FailExchange(connection);
          }
          wait = {IoWait::kWritable, &exchange.source->socket(), exchange.endsMs};
          return kResponderWait;
        }
        // The head must be whole within Timeout of the request's end. The
        // responder has only just been given the request: a look for its
        // answer now would find nothing, so the wait comes first.
        exchange.stage = Stage::kHead;
        exchange.endsMs = EndsAfter(MonotonicMs(), timeoutMs);
        wait = {IoWait::kReadable, &exchange.source->socket(), exchange.endsMs};
        return kResponderWait;
      }
      case Stage::kHead: {
        if (!exchange.source->GatherHead()) {
          if (nowMs >= exchange.endsMs) {
            // A new connection that no process of the responder takes looks
            // the same as a slow answer: the likely cause is named.
            ConsolePrintf("FastCGI %s: %s gave no answer within %d ms%s\r\n", script, responder(), timeoutMs,
                          exchange.reused ? ""
                                          : " (on a new connection: FastCGIMaxConnections may pass the number of "
                                            "the responder's processes)");
            return FailExchange(connection);
          }
          wait = {IoWait::kReadable, &exchange.source->socket(), exchange.endsMs};
          return kResponderWait;
        }
        if (exchange.source->FailedUnanswered() && Retry(exchange)) break;
        // The relay takes the head, or finds what is wrong with it.
        std::unique_ptr<AnswerSource> source = std::move(exchange.source);
        connection.fastcgi.reset();
        return RelayAnswer(connection, std::move(source));
      }
    }
  }
}

}  // namespace halbek
