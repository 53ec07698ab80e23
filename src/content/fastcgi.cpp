#include "content/fastcgi.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "config/ascii.h"
#include "content/cgi.h"
#include "content/fastcgi_pool.h"
#include "content/fastcgi_record.h"
#include "content/fastcgi_source.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/socket.h"
#include "platform/wait_hook.h"

namespace halbek {

namespace {

// A POST body in a file goes to the responder in blocks of this size (one
// STDIN record each, aligned).
constexpr std::size_t kBodyBlock = 64 * 1024 - 8;
static_assert(kBodyBlock <= kFcgiMaxContent && kBodyBlock % kFcgiAlignment == 0);
// Variables of the CGI environment that do not go to a responder as they
// are: the platform's own, and those a responder needs in another form.
constexpr std::string_view kReplacedVariables[] = {"SystemRoot", "SCRIPT_NAME", "SCRIPT_FILENAME",
                                                   "DOCUMENT_ROOT", "REQUEST_URI"};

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
  auto environment = std::unique_ptr<char[]>(new (std::nothrow) char[kCgiEnvironmentSize]);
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
  // A kept one is not looked at first (that would cost a system call on
  // every request): one the responder closed while it waited fails the send
  // or ends before an answer, and the request goes again on a new one (Retry).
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

// A kept connection that failed before the responder answered (most often
// one it closed while it waited): the request goes once more, on a new one in
// its place, or (spawned responders) at another. 1 when it does; 0 when the
// connection was not a kept one (or was the retry); -1 when no new one could
// be opened, which is on the console then.
int Retry(FastCgiExchange& exchange) {
  if (!exchange.reused || exchange.retried) return 0;
  exchange.retried = true;
  exchange.reused = false;
  exchange.source->Restart();
  const int error = ConnectStream(exchange.source->socket(), exchange.address, Config().timeout);
  if (error == 0) {
    BeginSending(exchange);
    return 1;
  }
  if (TryAnotherMember(exchange)) return 1;
  ConsolePrintf("FastCGI %s: no connection to %s (error %d)\r\n", exchange.script.c_str(), exchange.address.c_str(),
                error);
  return -1;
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
          const int retried = Retry(exchange);
          if (retried > 0) break;
          if (retried == 0) ConsolePrintf("FastCGI %s: %s did not take the request\r\n", script, responder());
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
        if (exchange.source->FailedUnanswered()) {
          const int retried = Retry(exchange);
          if (retried > 0) break;
          if (retried < 0) return FailExchange(connection);
        }
        // The relay takes the head, or finds what is wrong with it.
        std::unique_ptr<AnswerSource> source = std::move(exchange.source);
        connection.fastcgi.reset();
        return RelayAnswer(connection, std::move(source));
      }
    }
  }
}

}  // namespace halbek
