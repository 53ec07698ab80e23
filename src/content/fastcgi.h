// FastCGI: scripts run by a long-lived responder over a socket, their answer
// relayed as a CGI program's is.
#pragma once

#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "content/routing.h"
#include "platform/file.h"
#include "platform/socket.h"

namespace halbek {

// The entry for the file at mappedPath: the one whose extension is the file
// name's last, whole and in any case (".php" takes x.PHP, not x.phps); the
// block's own entries first. Null when none.
const FastCgiEntry* FindFastCgi(const Connection& connection, std::string_view mappedPath);

// The front controller (FastCGIIndex) of the connection's block, else the
// process-wide one; empty when there is none.
std::string_view FastCgiIndexName(const Connection& connection);

// Sends the request to the entry's responder and relays its answer. A POST
// body, received whole beforehand, is its input: bodyFile when it lies in a
// file (the request takes it over), else connection.body. With pathInfo (a
// front controller), the request's own path goes as PATH_INFO and scriptName
// names the script.
// With a poller (connection.outbox.enabled) the request only begins: 1 with
// connection.fastcgi set, and ContinueFastCgi takes it on. Without one the
// worker waits for each step, and the result is ContinueFastCgi's last.
int RunFastCgi(const char* mappedPath, Connection& connection, const FastCgiEntry& entry,
               File bodyFile = File(), std::string_view scriptName = {}, std::string_view pathInfo = {});

// What ContinueFastCgi returns while the request must wait.
inline constexpr int kResponderWait = 2;

// What a FastCGI request waits for, until untilMs (on MonotonicMs' clock):
// room to send on its responder's socket, or the answer's bytes; or, with no
// socket, to be woken when a connection to its responder comes free.
struct ResponderWait {
  IoWait what = IoWait::kReadable;
  Socket* socket = nullptr;
  std::int64_t untilMs = 0;
};

// Takes the request in connection.fastcgi as far as it goes without
// waiting: a connection to the responder (queued while FastCGIMaxConnections
// are busy), the request sent, the answer's head. kResponderWait with wait
// filled when it must wait; else the request is over (connection.fastcgi is
// gone): 1 when an answer went out (status holds its code, and the relay may
// wait in connection.cgiRelay for the client); -1 with status 502 when the
// responder cannot be reached, did not take the request or gave no valid
// head, each within Timeout.
int ContinueFastCgi(Connection& connection, std::int64_t nowMs, ResponderWait& wait);

// How a request queued for a connection to its responder is woken, once a
// connection comes free: set by the worker pool before it serves anything.
// It is called under the responder pool's lock.
void SetResponderWakeUp(void (*wakeUp)(Connection& connection));

// The largest number of connections kept to one responder address.
int FastCgiConnectionLimit();

}  // namespace halbek
