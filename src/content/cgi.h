// CGI: environment, process start and output relay.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "config/config.h"
#include "content/routing.h"
#include "platform/process.h"

namespace halbek {

// Room for every variable at the largest its request value may be (Cookie
// 4098 bytes, Referer and query string 2048, the path three times over), with
// the server's SystemRoot: each value goes in whole.
inline constexpr std::size_t kCgiEnvironmentSize = 32 * 1024;
inline constexpr std::size_t kCgiWorkingDirectorySize = 260;
inline constexpr std::size_t kCgiCommandLineSize = 1024;
// A POST body goes to the program in blocks of at most this size, one at a time.
inline constexpr std::size_t kCgiBodyBlock = 16 * 1024;

// Fills the environment block (kCgiEnvironmentSize bytes; its entries come
// ended, and the block with an empty one, so it needs no zero fill) and the
// working directory (kCgiWorkingDirectorySize bytes, zero-filled) for the
// script at mappedPath.
void BuildCgiEnvironment(char* environmentBlock, const Connection& connection,
                         char* workingDirectory, const char* mappedPath);

// Runs the script with the handler's program and relays its output. A POST
// body, received whole beforehand, is its standard input: bodyFile when it
// lies in a file, else connection.body (small enough for the pipe). 1 when
// the program's head reached the client (status holds the code it carried);
// -1 with status 404 when the program could not be started, 503 when
// MaxThreadPoolSize programs run already, or 500 when it gave no valid head
// in time.
int RunCgi(const char* mappedPath, Connection& connection, const HandlerEntry& entry,
           const File* bodyFile = nullptr);

// What an HTTP/1.1 client that sends "Expect: 100-continue" gets before it
// sends its body.
inline constexpr std::string_view kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";
bool ExpectsContinue(const Request& request);

// Programs running at once, those whose relay waits for a slow reader
// included, are at most MaxThreadPoolSize: each holds a process and its
// pipes for as long as its client reads. false when that many run already
// (the request then gets 503); true takes a place, which ReleaseCgiPlace
// gives back.
bool TakeCgiPlace();
void ReleaseCgiPlace();

// Starts the program; 0 or the error code of the step that failed. With
// stdinFile, that file (rewound) is the program's standard input and
// stdinWrite stays closed.
int StartProcess(const char* commandLine, const char* workingDirectory,
                 const char* environmentBlock, ChildProcess& child, PipeEnd& stdinWrite,
                 PipeEnd& stdoutRead, const File* stdinFile = nullptr);

// Relays the program's output behind a rewritten head (our status line, Date,
// Server and Connection, then the program's fields). The head must end within
// kCgiHeadSize bytes and Timeout of the call and be well formed, with a Status
// code from 200 to 599 if any; else the program's process group is killed and
// the result is -1 with status 500 (nothing sent). The body of an HTTP/1.1
// answer is framed (the program's Content-Length, else chunked) and the
// connection may go on; older protocols get the body up to the connection's
// end. A HEAD request (and a 204 or 304) gets the head alone. The group is
// also killed when the client goes away or the program falls silent for
// Timeout, and the connection then ends. 1 otherwise, with the code sent in
// status and the body bytes relayed in bytesSent.
// The body goes out through the connection's outbox: once that holds more
// than the client has taken, the relay (the program and its output with it)
// waits in connection.cgiRelay for ContinueCgiRelay, and its worker goes.
int RelayCgiOutput(Connection& connection, PipeEnd& stdoutRead, ChildProcess& child);

// Where a relayed answer (a CGI head and body) comes from: a program's
// output pipe, or a FastCGI responder's STDOUT.
class AnswerSource {
 public:
  virtual ~AnswerSource() = default;
  // Up to size bytes of the answer: the count, 0 at its end, -1 when it
  // failed or stayed silent for timeoutMs (0: no limit).
  virtual long Read(char* buffer, std::size_t size, int timeoutMs) = 0;
  // The answer has ended already: a Read would give 0 at once.
  virtual bool AtEnd() = 0;
  // Bytes of the answer can be read now, without a wait (a source that
  // cannot tell says no).
  virtual bool Ready() { return false; }
  // The rest of the answer is not wanted, or it was cut: what makes it ends.
  virtual void Abandon() = 0;
  // The answer came whole: what made it is released (again: nothing).
  virtual void Release() = 0;
  // The status for an answer without a valid head.
  virtual int FailureStatus() const { return 500; }
  // The socket whose bytes the next Read would wait for, when it would
  // wait: the relay then waits for them in the poller. Null when a Read goes
  // on at once, and for a source the poller cannot watch (a program's pipe:
  // its Read waits itself).
  virtual Socket* WouldWaitOn() { return nullptr; }
};

// RelayCgiOutput for any source: the same head, framing and waits.
int RelayAnswer(Connection& connection, std::unique_ptr<AnswerSource> source);

// What ContinueCgiRelay returns while the relay waits for its source's bytes.
inline constexpr int kRelaySourceWait = 4;

// Goes on with the relay that waits in connection.cgiRelay, once the outbox
// is empty. 1 when the answer is whole and out (the relay is gone);
// kSendWait when the outbox holds bytes again (the relay may still wait);
// kRelaySourceWait when it waits for its source (CgiRelaySourceWait says
// on what). An answer cut short ends the connection (requestsLeft 0); so
// does a source silent for Timeout.
int ContinueCgiRelay(Connection& connection);

// The socket a waiting relay waits on for its source's bytes, and until
// when (untilMs); null when it waits for the client.
Socket* CgiRelaySourceWait(const Connection& connection, std::int64_t& untilMs);

}  // namespace halbek
