#include "content/post.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "content/access_file.h"
#include "content/cgi.h"
#include "content/routing.h"

namespace halbek {

namespace {

constexpr std::size_t kBodyReceiveSize = 1023;  // bytes per receive of the body

// Reads the body up to its announced length; stops early when the peer
// closes or a receive fails. False when the body cannot be stored.
bool ReadRequestBody(Connection& connection) {
  Request& request = connection.request;
  char buffer[kBodyReceiveSize + 1];
  while (request.bodyReceived < request.contentLength) {
    // Never past the announced length: what follows belongs to no one.
    const auto wanted = static_cast<std::size_t>(
        std::min<long long>(kBodyReceiveSize, request.contentLength - request.bodyReceived));
    const long count = connection.socket.Receive(buffer, wanted);
    if (count <= 0) break;
    try {
      connection.body.append(buffer, static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
      return false;
    }
    request.bodyReceived += count;
    request.hasBody = true;
  }
  return true;
}

// The first handler whose extension begins the path's extension, case significant.
const HandlerEntry* FindPostHandler(const char* extension) {
  for (const HandlerEntry& entry : serverConfig.handlers) {
    if (std::strncmp(extension, entry.extension.c_str(), entry.extension.size()) == 0) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

int HandlePost(Connection& connection) {
  Request& request = connection.request;
  MappedPath mappedPath{};
  if (MapRequestPath(connection, mappedPath) != 1) return -1;
  request.accessFlags = ReadAccessFile(mappedPath.data());

  // The body is consumed even when the request is refused below.
  if (!ReadRequestBody(connection)) {
    request.status = 500;
    return -1;
  }

  const char* extension = std::strrchr(mappedPath.data(), '.');
  const HandlerEntry* entry = nullptr;
  if ((request.accessFlags & ACCESS_CGI) != 0 && extension != nullptr) {
    entry = FindPostHandler(extension);
  }
  if (entry == nullptr) {
    request.status = 405;
    return -1;
  }
  return RunCgi(mappedPath.data(), connection, *entry);
}

}  // namespace halbek
