// The answer of a FastCGI responder, as the relay reads it, on one
// connection to the responder. Internal to the FastCGI client (fastcgi*.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "content/cgi.h"
#include "content/fastcgi_record.h"
#include "platform/socket.h"

namespace halbek {

inline constexpr std::uint16_t kRequestId = 1;  // one request at a time on each connection
inline constexpr int kBadGateway = 502;
// Bytes of a responder's answer taken per receive.
inline constexpr std::size_t kReceiveBlock = 16 * 1024;

// The responder's STDERR, to the console one line at a time with the script's name.
class StderrLines {
 public:
  explicit StderrLines(std::string script) : script_(std::move(script)) {}
  void Take(std::string_view data);
  void Flush();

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
  void Restart();

  // Takes what has come of the answer without waiting, until its head is
  // whole, the answer ended or failed, or the head filled its room: true
  // then, and Read gives the head first, without its hop-by-hop fields.
  // false when more must come first.
  bool GatherHead();

  // The connection failed before the responder sent a byte: a kept one it
  // had closed meanwhile.
  bool FailedUnanswered() const { return failed_ && !received_; }

  long Read(char* buffer, std::size_t size, int timeoutMs) override;
  bool AtEnd() override;
  bool Ready() override;
  void Abandon() override { Finish(false); }
  void Release() override { Finish(ended_ && reusable_); }
  int FailureStatus() const override { return kBadGateway; }
  Socket* WouldWaitOn() override;

 private:
  enum class Receive {
    kNone,    // only what has been received
    kNoWait,  // what has arrived
    kWait,    // waiting for it up to a time-out
  };

  // Decodes until there are STDOUT bytes to give, the answer ended or failed,
  // receiving more as how allows. false when a receive would have to wait.
  bool Advance(Receive how, int timeoutMs);

  void Finish(bool keep);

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

}  // namespace halbek
