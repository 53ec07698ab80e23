#include "content/post.h"

#include <cstring>

#include "content/access_file.h"
#include "content/cgi.h"
#include "content/chunked_post.h"
#include "content/routing.h"

namespace halbek {

namespace {

// The first handler whose extension begins the path's extension, case significant.
const HandlerEntry* FindPostHandler(const char* extension) {
  for (const HandlerEntry& entry : Config().handlers) {
    if (std::strncmp(extension, entry.extension.c_str(), entry.extension.size()) == 0) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

int HandlePost(Connection& connection) {
  Request& request = connection.request;
  // The handler is settled before a byte of the body is read. A POST that is
  // refused leaves its body unread, so unless the body came whole with the
  // head, the connection cannot carry another request and closes after the
  // answer.
  const auto refuse = [&connection, &request] {
    if (request.chunked || request.contentLength > request.bodyReceived) connection.requestsLeft = 1;
    return -1;
  };
  MappedPath mappedPath{};
  if (MapRequestPath(connection, mappedPath) != 1) return refuse();
  request.accessFlags = ReadAccessFile(mappedPath.data());

  const char* extension = std::strrchr(mappedPath.data(), '.');
  const HandlerEntry* entry = nullptr;
  if ((request.accessFlags & ACCESS_CGI) != 0 && extension != nullptr) {
    entry = FindPostHandler(extension);
  }
  if (entry == nullptr) {
    request.status = 405;
    return refuse();
  }
  // The program gets the body as it arrives; a chunked one is read whole
  // first, so that the program learns its length.
  if (!request.chunked) return RunCgi(mappedPath.data(), connection, *entry);
  File spool;
  if (SpoolChunkedBody(connection, spool) != 1) return -1;
  return RunCgi(mappedPath.data(), connection, *entry, &spool);
}

}  // namespace halbek
