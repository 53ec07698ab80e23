// The HTTP/2 session's own state, shared by its files: http2_session.cpp
// (the session's phase: reading and writing the transport, answering
// streams, GOAWAY and the drop) and http2_callbacks.cpp (what the library
// calls, and the counters that defend the server against floods).
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/connection.h"
#include "http/exchange.h"
#include "http/receive.h"

namespace halbek {

namespace http2 {

// The decoded field list of one request is bounded as an HTTP/1.1 head is,
// each field counting 32 bytes more, as the header table counts it.
inline constexpr std::size_t kFieldOverhead = 32;
inline constexpr std::size_t kMaxFieldList = kMaxHeadBytes;
// The header table, both ways: the protocol's default, and no more memory
// for it per connection.
inline constexpr std::uint32_t kHeaderTableSize = 4096;

// A budget of events per connection: a burst, refilled at a rate.
struct BudgetRule {
  std::int64_t burst;
  std::int64_t perSecond;
};
// Streams reset, by the client or by the server for what the client did:
// a page that cancels each of its hundred assets twice stays within it.
inline constexpr BudgetRule kResets{200, 50};
// SETTINGS, PING and empty DATA frames: a client needs a few per connection.
inline constexpr BudgetRule kControlFrames{100, 10};
// PRIORITY frames: a browser may send one for each stream it opens.
inline constexpr BudgetRule kPriorityFrames{1000, 100};
// WINDOW_UPDATE frames: a client opens its windows as it reads what is sent,
// at most once for the stream and once for the connection per DATA frame.
// Those are free; past them each comes out of this budget, since a frame
// that asks for nothing costs the server work and gets no answer.
inline constexpr std::uint64_t kWindowUpdatesPerDataFrame = 2;
inline constexpr BudgetRule kSpareWindowUpdates{100, 10};

// Bytes one step writes at most before others get a turn.
inline constexpr std::size_t kMostPerStep = 1024 * 1024;

class Budget {
 public:
  explicit Budget(BudgetRule rule) : rule_(rule), tokens_(rule.burst * 1000) {}
  // false once the budget is spent.
  bool Take(std::int64_t nowMs) {
    if (lastMs_ != 0) tokens_ = std::min(rule_.burst * 1000, tokens_ + (nowMs - lastMs_) * rule_.perSecond);
    lastMs_ = nowMs;
    if (tokens_ < 1000) return false;
    tokens_ -= 1000;
    return true;
  }

 private:
  BudgetRule rule_;
  std::int64_t tokens_;  // thousandths of an event
  std::int64_t lastMs_ = 0;
};

struct Http2Stream {
  std::int32_t id = 0;
  Connection record;  // the request as the handlers see it
  Exchange exchange;
  std::string method;
  std::string path;
  std::string authority;
  std::string host;     // a "host" field, used without :authority
  std::string fields;   // "name: value\r\n" lines
  std::string cookies;  // every cookie field, joined
  std::string head;     // the request head made of them; the record's fields point into it
  std::size_t listBytes = 0;
  int presetStatus = 0;  // answered with this status whatever the request (too large)
  bool whole = false;    // the request has ended: it can be answered
  bool answered = false;
  bool refused = false;  // came after the last request the connection takes
};

}  // namespace http2

struct Http2Session {
  explicit Http2Session(Connection& owner) : connection(owner) {}
  ~Http2Session() { nghttp2_session_del(session); }

  Connection& connection;
  nghttp2_session* session = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<http2::Http2Stream>> streams;
  std::vector<std::int32_t> whole;  // streams to answer, in the order their requests ended
  std::string gathered;             // frames not yet handed to the connection
  std::size_t blockBytes = 0;       // of the header block being received
  std::size_t continuations = 0;    // CONTINUATION frames of that block
  std::size_t lingered = 0;         // bytes dropped since the session ended
  std::int64_t lingerEndsMs = 0;    // 0: the session has not ended
  std::size_t writtenThisStep = 0;
  std::uint64_t dataSent = 0;       // DATA bytes, for the pace
  std::uint64_t paceBase = 0;
  std::int64_t paceSinceMs = 0;
  std::int64_t lastReadMs = 0;
  std::int64_t nowMs = 0;
  http2::Budget resets{http2::kResets};
  http2::Budget controlFrames{http2::kControlFrames};
  http2::Budget priorityFrames{http2::kPriorityFrames};
  http2::Budget spareWindowUpdates{http2::kSpareWindowUpdates};
  std::uint64_t windowUpdatesDue = 0;  // free ones the DATA frames sent so far allow
  bool calmed = false;      // told to go away for its floods: nothing more is read
  bool goingAway = false;   // the last request it takes has come
  std::size_t heldBodies = 0;  // request body bytes its streams hold
  std::int64_t streamsBegun = 0;
  std::int64_t idleEndsMs = 0;  // when a session without streams ends; 0: not idle
};

namespace http2 {

inline Http2Stream* StreamOf(Http2Session& s, std::int32_t id) {
  return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(s.session, id));
}

// Hands the gathered frames to the connection (what does not fit waits in
// its outbox). Kept while the outbox holds bytes: they never overtake them.
bool Flush(Http2Session& s, bool more = false);

// The library's callbacks and options, made once; nullptr when they could not be.
nghttp2_session_callbacks* Callbacks();
nghttp2_option* Options();

// The next DATA frame's length, from the first piece; the body's end with the last.
ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length, std::uint32_t* flags,
                 nghttp2_data_source* source, void*);

}  // namespace http2

}  // namespace halbek
