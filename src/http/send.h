// Sending a response without holding a worker on a slow client: what fits in
// the socket goes out at once, the rest waits in the connection's outbox
// (bytes up to kMaxOutboxBytes, and a range of a file however long) until
// the poller reports room; a worker then sends it on in slices. A TLS
// connection's outbox is the same: its write may wait for the client's bytes
// (waitFor says which), and a file's bytes are read into it piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/connection.h"

namespace halbek {

// What ContinueSending returns while the client has not taken everything:
// the connection waits for room (waitFor, deadlineMs set).
inline constexpr int kSendWait = 2;
// What it returns when its slice is used up with room left: the rest goes
// on after the work already waiting, with no need to wait for room.
inline constexpr int kSendMore = 3;
// Bytes one connection may keep unsent; past it the worker waits for room.
inline constexpr std::size_t kMaxOutboxBytes = 256 * 1024;
// A connection whose response had to wait keeps no more than this queued
// unsent in the system: what it holds stays near what the client drains,
// where the system would let the queue of every slow client grow to
// megabytes and run short of socket memory for all.
inline constexpr int kMaxQueuedUnsent = 256 * 1024;
// Bytes every outbox's own file may hold at once (a large listing's, for a
// slow reader): the temporary directory is often in memory, and slow readers
// alone must not fill it. Past it the worker waits for its client instead.
inline constexpr std::uint64_t kMaxSpooledBytes = 128ULL * 1024 * 1024;
// What one worker sends of an outbox per report of room, at most.
inline constexpr std::uint64_t kSendSlice = 4 * static_cast<std::uint64_t>(kMinBytesPerTimeout);
static_assert(kSendSlice >= static_cast<std::uint64_t>(kMinBytesPerTimeout), "a slice keeps the pace");

// As Socket::SendAll: size when every byte went out or waits in the outbox,
// -1 on an error or a client too slow. Without an enabled outbox it is
// SendAll itself.
long SendResponseBytes(Connection& connection, const char* data, std::size_t size, bool more = false);
inline long SendResponseBytes(Connection& connection, std::string_view text) {
  return SendResponseBytes(connection, text.data(), text.size());
}
// As Socket::SendFileRange: count when the range went out or waits in the
// outbox; short or -1 when the file or the connection failed first
// (fileEnded, when given, says whether the file ended before count).
long long SendResponseFile(Connection& connection, File& file, std::uint64_t offset, std::uint64_t count,
                           bool* fileEnded = nullptr);

// true while part of the response waits in the outbox.
inline bool HasUnsent(const Connection& connection) { return !connection.outbox.Empty(); }
// Sends on what waits in the outbox, one slice at most. 1 when all of it is
// out; kSendWait when the rest waits for room; kSendMore when the slice is
// used up first; 0 when the client failed or
// did not take kMinBytesPerTimeout within the send time-out (the rest is
// dropped, and the connection must end).
int ContinueSending(Connection& connection, std::int64_t nowMs);
// The console line of a response cut short because its file ended missing
// bytes before what its head announced (bytesSent went out).
void ReportShortFile(const Connection& connection, std::uint64_t missing);

// Bytes in outboxes' own files now, and the bound on them (kMaxSpooledBytes
// unless a test sets another).
std::uint64_t SpooledBytes();
void SetSpoolLimit(std::uint64_t bytes);

// Drops what waits in the outbox, unsent (the connection ends unfinished).
void DropUnsent(Connection& connection);

}  // namespace halbek
