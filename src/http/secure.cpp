#include "http/secure.h"

#include <string>
#include <string_view>

#include "http/date.h"
#include "http/response.h"
#include "http/send.h"
#include "platform/format.h"
#include "tls/tls.h"

namespace halbek {

namespace {

constexpr std::uint16_t kHttpsPort = 443;

// The answer to a plain HTTP request on a port that speaks only TLS: in
// clear, since the client reads nothing else.
constexpr char kTlsOnlyBody[] =
    "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD><BODY><H1>400 Bad Request</H1>"
    "This port speaks HTTPS: ask for https:// at this address.</BODY></HTML>\r\n";
constexpr char kTlsOnlyHead[] =
    "HTTP/1.1 400 Bad Request\r\nServer: %s\r\nDate: %s\r\nContent-type: text/html\r\n"
    "Content-Length: %d\r\nConnection: Close\r\n\r\n%s";

constexpr char kMovedHead[] =
    "HTTP/1.1 301 Moved Permanently\r\nServer: %s\r\nDate: %s\r\nContent-Type: text/html\r\n"
    "Content-Length: %d\r\nConnection: %s\r\nLocation: ";  // the location follows whole
constexpr char kMovedBody[] =
    "<HTML><HEAD><TITLE>301 Moved Permanently</TITLE></HEAD><BODY><H1>301 Moved Permanently</H1>"
    "This site is served over HTTPS.</BODY></HTML>\r\n";

void SendTlsOnlyPage(Connection& connection) {
  char date[kDateTextSize] = {};
  FormatHttpDate(date);
  char page[1024];
  const int length = FormatText(page, sizeof page, kTlsOnlyHead, kServerName, date,
                                static_cast<int>(sizeof kTlsOnlyBody - 1), kTlsOnlyBody);
  // A fresh connection's queue is empty: the page fits whole, and nothing
  // waits for a client that is about to be closed.
  connection.socket.SendSome(page, static_cast<std::size_t>(length));
}

// The host part of a Host value: without its ":port" (an IPv6 literal keeps
// its brackets).
std::string_view WithoutPort(std::string_view host) {
  const std::size_t end = !host.empty() && host.front() == '[' ? host.find(']') : host.find(':');
  if (end == std::string_view::npos) return host;
  return host.substr(0, host.front() == '[' ? end + 1 : end);
}

// The name the client used: the authority of an absolute target, the Host
// line, else the block's own address (or, for "*", its default host).
std::string_view RequestedHost(const Connection& connection) {
  if (!connection.targetHost.empty()) return connection.targetHost;
  if (connection.request.host != nullptr && *connection.request.host != '\0') return connection.request.host;
  const ServerBlock* block = connection.server;
  if (block == nullptr) return {};
  if (block->address != "*") return block->address;
  return block->virtualHosts.empty() ? std::string_view() : block->virtualHosts.front().hostName;
}

// The path and query of the target as sent; an absolute target gives the
// part after its authority.
void AppendTarget(std::string& location, const Request& request) {
  std::string_view target = request.rawUri != nullptr ? request.rawUri : "/";
  if (target.empty() || target.front() != '/') {
    const std::size_t scheme = target.find("://");
    const std::size_t path = scheme == std::string_view::npos ? std::string_view::npos : target.find('/', scheme + 3);
    target = path == std::string_view::npos ? "/" : target.substr(path);
  }
  location.append(target);
  if (request.queryString != nullptr) location.append("?").append(request.queryString);
}

}  // namespace

int RunHandshakeStep(Connection& connection, bool mayPark) {
  Transport& transport = connection.transport;
  if (!transport.IsTls()) {
    if (connection.server == nullptr || !connection.server->tls.Given()) return 1;
    if (!transport.BeginTls(AcquireTlsEndpoint(*connection.server), Config().timeout, connection.pending)) {
      return -1;
    }
    connection.pending.clear();
  }
  if (!transport.HandshakePending()) return 1;
  for (;;) {
    switch (transport.ContinueHandshake()) {
      case HandshakeStep::kDone: return 2;
      case HandshakeStep::kWantsReadable:
        connection.waitFor = IoWait::kReadable;
        if (mayPark) return 0;
        if (!connection.socket.WaitReadable(transport.HandshakeMsLeft())) return -1;
        break;
      case HandshakeStep::kWantsWritable:
        connection.waitFor = IoWait::kWritable;
        if (mayPark) return 0;
        if (!connection.socket.WaitWritable(transport.HandshakeMsLeft())) return -1;
        break;
      case HandshakeStep::kCleartext:
        SendTlsOnlyPage(connection);
        return -1;
      case HandshakeStep::kFailed: return -1;
    }
  }
}

int SendHttpsRedirect(Connection& connection) {
  Request& request = connection.request;
  // A body the request came with is not read: the connection ends after it.
  if (request.contentLength > request.bodyReceived || request.hasBody) connection.requestsLeft = 1;
  request.status = 301;
  std::string location = "https://";
  location.append(WithoutPort(RequestedHost(connection)));
  const std::uint16_t port = connection.server->httpsRedirectPort;
  if (port != kHttpsPort) location.append(":").append(std::to_string(port));
  AppendTarget(location, request);

  char date[kDateTextSize] = {};
  FormatHttpDate(date);
  const char* connectionValue = ApplyKeepAliveRule(connection);
  std::string response;
  if (VersionMajor(request.version) != 0) {
    char head[256];
    const int length = FormatText(head, sizeof head, kMovedHead, kServerName, date,
                                  static_cast<int>(sizeof kMovedBody - 1), connectionValue);
    // The location may be longer than a formatted text: it is never cut.
    response.assign(head, static_cast<std::size_t>(length)).append(location).append("\r\n\r\n");
  }
  if (request.method != kMethodHead) {
    response.append(kMovedBody, sizeof kMovedBody - 1);
    request.bytesSent += static_cast<long long>(sizeof kMovedBody - 1);
  }
  return SendResponseBytes(connection, response) > 0 ? 1 : -1;
}

}  // namespace halbek
