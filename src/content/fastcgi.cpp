#include "content/fastcgi.h"

#include <algorithm>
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
#include "platform/console.h"
#include "platform/socket.h"

namespace halbek {

namespace {

constexpr std::uint16_t kRequestId = 1;  // one request at a time on each connection
constexpr int kBadGateway = 502;
// Bytes of a responder's answer taken per receive.
constexpr std::size_t kReceiveBlock = 16 * 1024;
// A POST body in a file goes to the responder in blocks of this size (one
// STDIN record each, aligned).
constexpr std::size_t kBodyBlock = 64 * 1024 - 8;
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

// Connections to responders, kept between requests: per address, the idle
// ones and how many are open in all, which never passes the limit.
class ResponderPool {
 public:
  // An idle connection, else a new one once fewer than limit are open,
  // waiting up to timeoutMs (0: no limit) for one to come free. 0, or an
  // error code (the connect's, or -1 when no connection came free in time).
  int Acquire(const std::string& address, int limit, int timeoutMs, Socket& socket, bool& reused) {
    std::unique_lock<std::mutex> lock(mutex_);
    Address& slot = Find(address);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      while (!slot.idle.empty()) {
        socket = std::move(slot.idle.back());
        slot.idle.pop_back();
        // One the responder closed while it waited says so at once.
        if (!socket.HasPendingInput()) {
          reused = true;
          return 0;
        }
        socket.Close();
        --slot.open;
      }
      if (slot.open < limit) break;
      if (timeoutMs <= 0) {
        freed_.wait(lock);
      } else if (freed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        return -1;
      }
    }
    ++slot.open;
    lock.unlock();
    reused = false;
    const int error = ConnectStream(socket, address, timeoutMs);
    if (error != 0) Drop(address);
    return error;
  }

  // The connection may carry another request.
  void PutBack(const std::string& address, Socket& socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    Find(address).idle.push_back(std::move(socket));
    freed_.notify_one();
  }

  // A connection was closed.
  void Drop(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    --Find(address).open;
    freed_.notify_one();
  }

 private:
  struct Address {
    std::string address;
    std::vector<Socket> idle;
    int open = 0;
  };
  Address& Find(const std::string& address) {
    for (Address& slot : addresses_) {
      if (slot.address == address) return slot;
    }
    Address& slot = addresses_.emplace_back();
    slot.address = address;
    return slot;
  }

  std::mutex mutex_;
  std::condition_variable freed_;
  std::list<Address> addresses_;  // a few: one per FastCGI address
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

// A responder's STDOUT, as the relay reads a program's output; STDERR goes
// to the console on the way. The connection goes back to the pool when the
// answer ended as the protocol says, else it is closed.
class ResponderSource final : public AnswerSource {
 public:
  ResponderSource(Socket&& socket, std::string address, std::string script)
      : socket_(std::move(socket)), address_(std::move(address)), stderr_(std::move(script)) {}
  ~ResponderSource() override { Abandon(); }

  long Read(char* buffer, std::size_t size, int timeoutMs) override {
    if (!headDone_) ReadHead(timeoutMs);
    if (!headOut_.empty()) {
      const std::size_t count = std::min(size, headOut_.size() - headFrom_);
      std::memcpy(buffer, headOut_.data() + headFrom_, count);
      headFrom_ += count;
      if (headFrom_ == headOut_.size()) headOut_.clear();
      return static_cast<long>(count);
    }
    Advance(true, timeoutMs);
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
    Advance(false, 0);
    return headOut_.empty() && ended_ && stdoutLeft_.empty();
  }
  bool Ready() override {
    if (!headOut_.empty()) return true;
    Advance(false, 0);
    return !stdoutLeft_.empty();
  }
  void Abandon() override { Finish(false); }
  void Release() override { Finish(ended_ && reusable_); }
  int FailureStatus() const override { return kBadGateway; }

 private:
  // Gathers the head, up to the room the relay gives it, and keeps it to be
  // read without its hop-by-hop fields; a head that does not end in that
  // room, or a failure, is left for the relay to find.
  void ReadHead(int timeoutMs) {
    headDone_ = true;
    std::string head;
    std::size_t end = 0;
    while (end == 0 && head.size() < kCgiHeadSize) {
      Advance(true, timeoutMs);
      if (stdoutLeft_.empty()) break;  // ended or failed
      const std::size_t from = head.size();
      const std::size_t take = std::min(stdoutLeft_.size(), kCgiHeadSize - from);
      head.append(stdoutLeft_.substr(0, take));
      stdoutLeft_.remove_prefix(take);
      end = FindCgiHeadEnd(head, from);
    }
    headOut_ = end == 0 ? std::move(head) : WithoutHopByHop(std::string_view(head).substr(0, end)) + head.substr(end);
    headFrom_ = 0;
  }

  // Decodes until there are STDOUT bytes to give, the answer ended or failed;
  // receives more only with mayRead.
  void Advance(bool mayRead, int timeoutMs) {
    while (stdoutLeft_.empty() && !ended_ && !failed_) {
      const FcgiPiece piece = decoder_.Next(pending_);
      switch (piece.kind) {
        case FcgiPiece::Kind::kMore: {
          if (!mayRead || !socket_.IsOpen()) return;
          socket_.SetReceiveTimeout(timeoutMs);
          const long got = socket_.Receive(input_, sizeof input_);
          if (got <= 0) {
            failed_ = true;  // the responder went away, or fell silent, mid-answer
            return;
          }
          pending_ = std::string_view(input_, static_cast<std::size_t>(got));
          break;
        }
        case FcgiPiece::Kind::kError: failed_ = true; return;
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
  }

  void Finish(bool keep) {
    stderr_.Flush();
    if (!socket_.IsOpen()) return;
    if (keep) {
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
  bool headDone_ = false;
  std::string headOut_;  // the head (and what came with it), to be read first
  std::size_t headFrom_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  bool reusable_ = false;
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

// The body as STDIN, then its end. false when the responder failed to take it.
bool SendBody(Socket& socket, std::string& head, const Connection& connection, const File* bodyFile) {
  const Request& request = connection.request;
  if (request.method == kMethodPost && bodyFile == nullptr && !connection.body.empty()) {
    const auto size = std::min<std::size_t>(connection.body.size(), static_cast<std::size_t>(request.contentLength));
    AppendStream(head, kFcgiStdin, kRequestId, std::string_view(connection.body).substr(0, size));
  }
  if (request.method == kMethodPost && bodyFile != nullptr) {
    File& file = const_cast<File&>(*bodyFile);  // read from offsets; its position is not used
    auto block = std::unique_ptr<char[]>(new (std::nothrow) char[kBodyBlock]);
    if (block == nullptr) return false;
    std::uint64_t offset = 0;
    for (;;) {
      const long got = file.ReadAt(block.get(), kBodyBlock, offset);
      if (got < 0) return false;
      if (got == 0) break;
      offset += static_cast<std::uint64_t>(got);
      AppendStream(head, kFcgiStdin, kRequestId, std::string_view(block.get(), static_cast<std::size_t>(got)));
      if (socket.SendAll(head) < 0) return false;
      head.clear();
    }
  }
  AppendStreamEnd(head, kFcgiStdin, kRequestId);
  return socket.SendAll(head) >= 0;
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

int RunFastCgi(const char* mappedPath, Connection& connection, const FastCgiEntry& entry, const File* bodyFile,
               std::string_view scriptName, std::string_view pathInfo) {
  Request& request = connection.request;
  const int timeoutMs = Config().timeout;
  if (scriptName.empty()) scriptName = connection.uri;
  std::string head;
  if (!BuildRequestHead(head, mappedPath, connection, scriptName, pathInfo)) {
    request.status = 500;
    return -1;
  }
  const std::string script(scriptName);
  // A kept connection the responder has since closed fails at the first
  // send: the request then goes on a new one, once.
  for (int attempt = 0;; ++attempt) {
    Socket socket;
    bool reused = false;
    const int error = Pool().Acquire(entry.address, FastCgiConnectionLimit(), timeoutMs, socket, reused);
    if (error != 0) {
      ConsolePrintf("FastCGI %s: no connection to %s (error %d)\r\n", script.c_str(), entry.address.c_str(), error);
      request.status = kBadGateway;
      return -1;
    }
    socket.SetSendTimeout(timeoutMs);
    std::string out = head;
    if (!SendBody(socket, out, connection, bodyFile)) {
      socket.Close();
      Pool().Drop(entry.address);
      if (reused && attempt == 0) continue;
      ConsolePrintf("FastCGI %s: %s did not take the request\r\n", script.c_str(), entry.address.c_str());
      request.status = kBadGateway;
      return -1;
    }
    std::unique_ptr<AnswerSource> source(
        new (std::nothrow) ResponderSource(std::move(socket), entry.address, script));
    if (source == nullptr) {
      Pool().Drop(entry.address);
      request.status = 500;
      return -1;
    }
    return RelayAnswer(connection, std::move(source));
  }
}

}  // namespace halbek
