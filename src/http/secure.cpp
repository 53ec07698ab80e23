#include "http/secure.h"

#include <cstring>
#include <string>
#include <string_view>

#include "http/date.h"
#include "http/http1_writer.h"
#include "http/response_model.h"
#include "http/response.h"
#include "http/send.h"
#include "tls/tls.h"

namespace halbek {

namespace {

constexpr std::uint16_t kHttpsPort = 443;

// The answer to a plain HTTP request on a port that speaks only TLS: in
// clear, since the client reads nothing else.
constexpr std::string_view kTlsOnlyBody =
    "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD><BODY><H1>400 Bad Request</H1>"
    "This port speaks HTTPS: ask for https:// at this address.</BODY></HTML>\r\n";
constexpr std::string_view kMovedBody =
    "<HTML><HEAD><TITLE>301 Moved Permanently</TITLE></HEAD><BODY><H1>301 Moved Permanently</H1>"
    "This site is served over HTTPS.</BODY></HTML>\r\n";

void SendTlsOnlyPage(Connection& connection) {
  char date[kDateTextSize] = {};
  FormatHttpDate(date);
  ResponseFields fields;
  Response response(fields);
  response.code = 400;
  response.reason = "Bad Request";
  response.body = BodySource::Bytes(kTlsOnlyBody);
  response.Add("Server", kServerName);
  response.Add("Date", date);
  response.Add("Content-type", "text/html");
  response.Add("Content-Length", {}, FieldRole::kContentLength);
  // Whatever the request: the connection ends at once.
  response.Add("Connection", "Close");
  const Http1Plan plan{true, true, Http1Framing::kLength, {}};
  char page[1024];
  static_assert(sizeof page > 400 + kTlsOnlyBody.size(), "head and page fit");
  const std::size_t headSize = WriteHttp1Head(response, plan, page, sizeof page - kTlsOnlyBody.size());
  if (headSize == kHttp1HeadTooLarge) return;
  std::memcpy(page + headSize, kTlsOnlyBody.data(), kTlsOnlyBody.size());
  // A fresh connection's queue is empty: the page fits whole, and nothing
  // waits for a client that is about to be closed.
  connection.socket.SendSome(page, headSize + kTlsOnlyBody.size());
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
  ResponseFields fields;
  Response response(fields);
  response.code = 301;
  response.reason = "Moved Permanently";
  response.Add("Server", kServerName);
  response.Add("Date", date);
  response.Add("Content-Type", "text/html");
  // A HEAD gets no body, even on a request line without a protocol.
  response.body = request.method == kMethodHead ? BodySource::Announced(static_cast<std::int64_t>(kMovedBody.size()))
                                                : BodySource::Bytes(kMovedBody);
  response.Add("Content-Length", {}, FieldRole::kContentLength);
  response.Add("Connection", {}, FieldRole::kConnection);
  response.Add("Location", location);
  return SendHttp1Response(connection, response) == Http1Sent::kDone ? 1 : -1;
}

}  // namespace halbek
