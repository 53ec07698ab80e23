#include "content/post.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "content/access_file.h"
#include "content/cgi.h"
#include "content/fastcgi.h"
#include "content/routing.h"
#include "http/chunked.h"
#include "http/receive.h"
#include "http/send.h"
#include "platform/clock.h"
#include "platform/wait_hook.h"

namespace halbek {

// What a POST needs while its body arrives: the program it is for and the
// body so far (in memory, then in a temporary file).
struct PostBody {
  MappedPath path{};
  const HandlerEntry* entry = nullptr;  // of the connection's configuration, which it holds
  const FastCgiEntry* responder = nullptr;  // or the FastCGI responder it is for
  std::string scriptName;  // a front controller's, as a request path
  std::string pathInfo;    // the request's path, for a front controller
  bool chunked = false;
  ChunkedDecoder decoder;
  std::string memory;
  File spool;  // open once the body passed kPostBodyInMemory
  std::uint64_t stored = 0;  // decoded body bytes kept
  std::int64_t startMs = 0;  // when the first wait began (0: none yet)
  std::uint64_t taken = 0;   // bytes read from the client since the start of the body
  bool whole = false;        // all of it has come (or all that will)
};

void PostBodyEnd::operator()(PostBody* body) const { delete body; }

namespace {

// One read takes at most this much of the body.
constexpr std::size_t kBodyBlock = 16 * 1024;
// A timed wait may end a little before its time.
constexpr std::int64_t kTimerSlackMs = 5;

// The first handler whose extension begins the path's extension, case significant.
const HandlerEntry* FindPostHandler(const char* extension) {
  for (const HandlerEntry& entry : Config().handlers) {
    if (std::strncmp(extension, entry.extension.c_str(), entry.extension.size()) == 0) {
      return &entry;
    }
  }
  return nullptr;
}

int Refuse(Connection& connection, int status) {
  connection.request.status = status;
  connection.requestsLeft = 1;
  connection.postBody.reset();
  return -1;
}

// Keeps decoded body bytes: in memory up to kPostBodyInMemory, then all of
// them in the temporary file. false when the file cannot be had or written.
bool Store(PostBody& body, const char* bytes, std::size_t size) {
  if (!body.spool.IsOpen() && body.memory.size() + size <= kPostBodyInMemory) {
    body.memory.append(bytes, size);
  } else {
    if (!body.spool.IsOpen()) {
      if (body.spool.OpenTemporary() != 0) return false;
      if (body.spool.WriteAt(body.memory.data(), body.memory.size(), 0) !=
          static_cast<long>(body.memory.size())) {
        return false;
      }
      std::string().swap(body.memory);
    }
    while (size > 0) {
      const long written = body.spool.WriteAt(bytes, size, body.stored);
      if (written <= 0) return false;
      bytes += written;
      size -= static_cast<std::size_t>(written);
      body.stored += static_cast<std::uint64_t>(written);
    }
    return true;
  }
  body.stored += size;
  return true;
}

// What a piece of the client's bytes did to the body.
enum class Fed { kMore, kEnd, kBad, kTooLong, kNoSpool };

// Takes the body's bytes from the front of input: a sized body up to its
// length, a chunked one through its decoder; input keeps what follows it.
Fed Feed(Connection& connection, PostBody& body, std::string_view& input) {
  Request& request = connection.request;
  if (!body.chunked) {
    const auto wanted = static_cast<std::uint64_t>(request.contentLength) - body.stored;
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, input.size()));
    if (!Store(body, input.data(), size)) return Fed::kNoSpool;
    input.remove_prefix(size);
    request.bodyReceived = static_cast<long long>(body.stored);
    return body.stored == static_cast<std::uint64_t>(request.contentLength) ? Fed::kEnd : Fed::kMore;
  }
  for (;;) {
    std::string_view data;
    const ChunkedDecoder::Step step = body.decoder.Next(input, data);
    if (step == ChunkedDecoder::Step::kError) return Fed::kBad;
    // Refused as soon as a chunk announces more than the limit allows.
    if (body.decoder.decodedBytes() + body.decoder.bytesLeftInChunk() > kMaxPostBody) return Fed::kTooLong;
    if (step == ChunkedDecoder::Step::kMore) return Fed::kMore;
    if (step == ChunkedDecoder::Step::kEnd) return Fed::kEnd;
    if (!Store(body, data.data(), data.size())) return Fed::kNoSpool;
  }
}

// The body is whole: what follows it is the start of the next request, and
// a chunked body's length becomes the announced one.
int EndBody(Connection& connection, PostBody& body, std::string_view rest) {
  Request& request = connection.request;
  connection.pending.assign(rest);
  if (body.chunked) {
    request.contentLength = static_cast<long long>(body.stored);
    request.bodyReceived = request.contentLength;
  }
  request.hasBody = true;
  connection.deadlineMs = 0;
  body.whole = true;
  return 1;
}

// Feeds a piece and reports where that leaves the body: 0 to go on reading.
int TakePiece(Connection& connection, PostBody& body, std::string_view piece) {
  switch (Feed(connection, body, piece)) {
    case Fed::kMore: return 0;
    case Fed::kEnd: return EndBody(connection, body, piece);
    case Fed::kBad: return Refuse(connection, 400);
    case Fed::kTooLong: return Refuse(connection, 413);
    case Fed::kNoSpool: break;
  }
  return Refuse(connection, 500);
}

// The client must have sent kMinBytesPerTimeout for every Timeout since the
// body's first wait: the end of the span it is in now.
std::int64_t PaceDeadline(const PostBody& body) {
  const int timeoutMs = Config().timeout;
  if (timeoutMs <= 0) return kNoDeadline;
  const auto spans = static_cast<std::int64_t>(1 + body.taken / static_cast<std::uint64_t>(kMinBytesPerTimeout));
  return body.startMs + spans * timeoutMs;
}

// The client stopped, went away or fell behind: a sized body goes to the
// program as far as it came (the connection then ends), a chunked one is refused.
int BodyStopped(Connection& connection, PostBody& body) {
  if (body.chunked) return Refuse(connection, 400);
  connection.requestsLeft = 1;
  connection.deadlineMs = 0;
  body.whole = true;
  return 1;
}

// Sends "100 Continue" when the client waits for it before its body.
bool SendContinueIfExpected(Connection& connection) {
  if (!ExpectsContinue(connection.request)) return true;
  return SendResponseBytes(connection, kContinueLine) >= 0;
}

}  // namespace

int BeginPost(Connection& connection) {
  Request& request = connection.request;
  // A POST that is refused leaves its body unread, so unless the body came
  // whole with the head, the connection cannot carry another request.
  const auto refuse = [&connection, &request] {
    if (request.chunked || request.contentLength > request.bodyReceived) connection.requestsLeft = 1;
    return -1;
  };
  auto body = std::unique_ptr<PostBody, PostBodyEnd>(new (std::nothrow) PostBody);
  if (body == nullptr) return Refuse(connection, 500);
  bool missing = false;
  if (MapRequestPath(connection, body->path, nullptr, &missing) != 1) {
    if (!missing || MapFrontController(connection, body->path, body->responder, body->scriptName) != 1) {
      return refuse();
    }
    body->pathInfo = connection.uri;
  } else {
    request.accessFlags = ReadAccessFile(body->path.data());
    const char* extension = std::strrchr(body->path.data(), '.');
    body->responder = FindFastCgi(connection, body->path.data());
    if (body->responder != nullptr && (request.accessFlags & ACCESS_CGI) == 0) {
      request.status = 403;  // a script where scripts may not run, as for a GET
      return refuse();
    }
    if ((request.accessFlags & ACCESS_CGI) != 0 && extension != nullptr && body->responder == nullptr) {
      body->entry = FindPostHandler(extension);
    }
  }
  if (body->entry == nullptr && body->responder == nullptr) {
    request.status = 405;
    return refuse();
  }
  if (!request.chunked && static_cast<std::uint64_t>(request.contentLength) > kMaxPostBody) {
    return Refuse(connection, 413);
  }
  body->chunked = request.chunked;
  // The bytes that came with the head are the body's first.
  const std::string early = std::move(connection.body);
  connection.body.clear();
  request.bodyReceived = 0;
  PostBody& taking = *body;
  connection.postBody = std::move(body);
  const int taken = TakePiece(connection, taking, early);
  if (taken != 0) return taken;
  if (!SendContinueIfExpected(connection)) return Refuse(connection, 400);
  return 1;
}

int ContinuePostBody(Connection& connection, std::int64_t nowMs) {
  PostBody& body = *connection.postBody;
  if (body.whole) return 1;
  char block[kBodyBlock];
  for (;;) {
    const long got = connection.ReadSome(block, sizeof block);
    if (got == kWouldBlock) {
      if (body.startMs == 0) body.startMs = nowMs;
      if (nowMs + kTimerSlackMs >= PaceDeadline(body)) return BodyStopped(connection, body);
      connection.deadlineMs = PaceDeadline(body);
      return kReceiveWait;  // ReadSome noted what it waits for
    }
    if (got <= 0) return BodyStopped(connection, body);
    body.taken += static_cast<std::uint64_t>(got);
    const int taken = TakePiece(connection, body, std::string_view(block, static_cast<std::size_t>(got)));
    if (taken != 0) return taken;
  }
}

int FinishPost(Connection& connection) {
  std::unique_ptr<PostBody, PostBodyEnd> body = std::move(connection.postBody);
  if (body->responder != nullptr) {
    // The request takes the spool over; a body in memory goes in its records.
    if (!body->spool.IsOpen()) connection.body = std::move(body->memory);
    return RunFastCgi(body->path.data(), connection, *body->responder, std::move(body->spool), body->scriptName,
                      body->pathInfo);
  }
  if (body->spool.IsOpen()) {
    if (!body->spool.Rewind()) return Refuse(connection, 500);
    return RunCgi(body->path.data(), connection, *body->entry, &body->spool);
  }
  // A small body goes through the program's input pipe.
  if (body->memory.size() > kPostBodyThroughPipe) {
    if (body->spool.OpenTemporary() != 0 ||
        body->spool.WriteAt(body->memory.data(), body->memory.size(), 0) != static_cast<long>(body->memory.size()) ||
        !body->spool.Rewind()) {
      return Refuse(connection, 500);
    }
    return RunCgi(body->path.data(), connection, *body->entry, &body->spool);
  }
  connection.body = std::move(body->memory);
  return RunCgi(body->path.data(), connection, *body->entry);
}

int HandlePost(Connection& connection) {
  int result = BeginPost(connection);
  while (result == 1 && connection.postBody != nullptr) {
    if (HasUnsent(connection) && ContinueSending(connection, MonotonicMs()) == 0) return Refuse(connection, 400);
    result = ContinuePostBody(connection, MonotonicMs());
    if (result != kReceiveWait) break;
    const std::int64_t now = MonotonicMs();
    const int waitMs = connection.deadlineMs == kNoDeadline
                           ? 0
                           : static_cast<int>(std::max<std::int64_t>(connection.deadlineMs - now, 1));
    if (!connection.socket.WaitUntil(connection.waitFor, waitMs) && PeerWaitsEnded()) {
      return Refuse(connection, 400);
    }
    result = 1;
  }
  if (result != 1) return result;
  return FinishPost(connection);
}

}  // namespace halbek
