#include "http/send.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "config/printable.h"
#include "http/exchange.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/wait_hook.h"

namespace halbek {

namespace {

// A timed wait may end a little before its time.
constexpr std::int64_t kTimerSlackMs = 5;
// A TLS session cannot send from a file: its bytes pass through memory, this
// many at a time.
constexpr std::size_t kSessionFilePiece = 32 * 1024;
// An outbox that empties keeps at most this much of its buffer: a thousand
// idle connections must not each hold the staging of a large response.
constexpr std::size_t kKeptOutboxCapacity = 4 * 1024;
static_assert(kSessionFilePiece <= kSendSlice, "a piece fits in one slice");

// Bytes in every outbox's own file at once, and their bound (send.h).
std::atomic<std::uint64_t> spooledBytes{0};
std::atomic<std::uint64_t> spoolLimit{kMaxSpooledBytes};

std::int64_t PaceDeadline(const Outbox& outbox) {
  const int timeoutMs = Config().timeout;
  return timeoutMs > 0 ? outbox.paceSinceMs + timeoutMs : kNoDeadline;
}

// Before a send that may fill the socket's queue: bound it, once per
// connection.
void LimitQueue(Connection& connection) {
  if (connection.outbox.queueLimited) return;
  connection.socket.LimitUnsentBytes(kMaxQueuedUnsent);
  connection.outbox.queueLimited = true;
}

// Before a write of size bytes straight to the socket: once the connection
// has written kMaxQueuedUnsent, its queue is bounded. Unbounded, the system
// would take megabytes of a response built in small sends (a CGI answer, a
// listing) before the first wait, and a client at a steady pace would take
// longer than the send time-out to drain them: the pace, judged by what the
// outbox hands on, would then cut it.
void BoundQueueFor(Connection& connection, std::uint64_t size) {
  Outbox& outbox = connection.outbox;
  if (outbox.queueLimited) return;
  outbox.writtenUnbounded += size;
  if (outbox.writtenUnbounded > static_cast<std::uint64_t>(kMaxQueuedUnsent)) LimitQueue(connection);
}

// The client has kept the send waiting: the pace starts now. The write that
// could not go on noted what it waits for (waitFor).
void StartSendWait(Connection& connection, std::int64_t nowMs) {
  Outbox& outbox = connection.outbox;
  LimitQueue(connection);
  outbox.paceBase = outbox.taken;
  outbox.paceSinceMs = nowMs;
  connection.deadlineMs = PaceDeadline(outbox);
}

// Drops what waits (the connection ends) or lets go of what was sent. Body
// bytes that never went out are taken off the request's count: the head
// came first, so the unsent bytes are the body's last ones.
void EmptyOutbox(Connection& connection) {
  Outbox& outbox = connection.outbox;
  const std::uint64_t unsent = outbox.bytes.size() - outbox.bytesFrom + outbox.fileLeft;
  long long& counted = connection.request.bytesSent;
  if (unsent > 0 && counted > 0) counted -= static_cast<long long>(std::min<std::uint64_t>(unsent, counted));
  if (outbox.bytes.capacity() > kKeptOutboxCapacity) {
    std::string().swap(outbox.bytes);
  } else {
    outbox.bytes.clear();
  }
  outbox.bytesFrom = 0;
  if (outbox.spilled) spooledBytes.fetch_sub(outbox.fileOffset + outbox.fileLeft, std::memory_order_relaxed);
  outbox.file.Close();
  outbox.fileSource = -1;
  outbox.fileLeft = 0;
  outbox.spilled = false;
  outbox.taken = 0;
  connection.deadlineMs = 0;
  connection.waitFor = IoWait::kReadable;  // what a connection waits for next is its client's bytes
}

// The file range that waits ended early (a file that shrank since its head
// went out): the rest is dropped, and the console says why the connection ends.
void EndAtFileEnd(Connection& connection) {
  const std::uint64_t missing = connection.outbox.fileLeft;
  EmptyOutbox(connection);
  ReportShortFile(connection, missing);
}

// The one wait of a worker for its client: it sends what waits in the
// outbox, waiting for room, where the outbox cannot take the rest: past
// kMaxOutboxBytes once no more may be spooled (the spool's bound, or no
// temporary file), when a file's descriptor cannot be held for later, and
// before bytes or another file that must not overtake a range that waits
// (no response sends such today). Bounded: each wait ends at the pace's
// deadline (the client must take kMinBytesPerTimeout per Timeout) or at the
// stop. false when the client failed or was too slow.
bool WaitInPace(Connection& connection) {
  for (;;) {
    const std::int64_t now = MonotonicMs();
    const int result = ContinueSending(connection, now);
    if (result == kSendMore) continue;
    if (result != kSendWait) return result == 1;
    const std::int64_t deadline = connection.deadlineMs;
    const int waitMs = deadline == kNoDeadline ? 0 : static_cast<int>(std::max<std::int64_t>(deadline - now, 1));
    // A wait that ran out is judged by the next ContinueSending.
    if (!connection.socket.WaitUntil(connection.waitFor, waitMs) && PeerWaitsEnded()) {
      EmptyOutbox(connection);
      return false;
    }
  }
}

// SpillBytes once the bytes are counted: those that went in stay counted
// until the outbox empties.
int SpillTaken(Outbox& outbox, const char* data, std::size_t size) {
  if (!outbox.spilled) {
    if (outbox.fileLeft > 0 || outbox.file.OpenTemporary() != 0) return 0;
    outbox.spilled = true;
    outbox.fileSource = -1;  // no caller's file continues this range
    outbox.fileOffset = 0;
  }
  while (size > 0) {
    const long written = outbox.file.WriteAt(data, size, outbox.fileOffset + outbox.fileLeft);
    if (written <= 0) {
      spooledBytes.fetch_sub(size, std::memory_order_relaxed);  // never went in
      return -1;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
    outbox.fileLeft += static_cast<std::uint64_t>(written);
  }
  return 1;
}

// Bytes past the outbox's bound join an unnamed file of its own, which waits
// as its file range: a response built in pieces, such as a large listing,
// then holds neither its worker nor memory while the client is slow.
// 1 when every byte went in; 0 when no such file can be had (or a file
// range of the caller's waits), the worker then sending them itself; -1
// when the file failed after it was made.
int SpillBytes(Outbox& outbox, const char* data, std::size_t size) {
  // Past the bound on spooled bytes the worker waits for its client instead.
  std::uint64_t spooled = spooledBytes.load(std::memory_order_relaxed);
  do {
    if (spooled + size > spoolLimit.load(std::memory_order_relaxed)) return 0;
  } while (!spooledBytes.compare_exchange_weak(spooled, spooled + size, std::memory_order_relaxed));
  const int result = SpillTaken(outbox, data, size);
  if (result == 0) spooledBytes.fetch_sub(size, std::memory_order_relaxed);
  return result;
}

// The next piece of the file range read into the outbox's bytes, which
// have all gone out. false when the file failed or ended early.
bool StageFilePiece(Outbox& outbox) {
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(outbox.fileLeft, kSessionFilePiece));
  try {
    outbox.bytes.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const long got = outbox.file.ReadAt(outbox.bytes.data(), size, outbox.fileOffset);
  if (got <= 0) return false;
  outbox.bytes.resize(static_cast<std::size_t>(got));
  outbox.bytesFrom = 0;
  outbox.fileOffset += static_cast<std::uint64_t>(got);
  outbox.fileLeft -= static_cast<std::uint64_t>(got);
  return true;
}

// A range of a file through a TLS session, as far as the client takes it
// now: piece by piece, read on the stack. The part of a piece that does not
// fit waits in the outbox (empty before). The count sent or waiting: short
// when the client has no room for more (the outbox then holds bytes), or
// when the file ended or failed (-1 when nothing was taken).
long long SendFileThroughSession(Connection& connection, File& file, std::uint64_t offset, std::uint64_t count,
                                 bool& fileEnded) {
  char piece[kSessionFilePiece];
  std::uint64_t done = 0;
  while (done < count) {
    const long got = file.ReadAt(piece, static_cast<std::size_t>(std::min<std::uint64_t>(count - done, sizeof piece)),
                                 offset + done);
    if (got == 0) fileEnded = true;
    if (got <= 0) return done > 0 || got == 0 ? static_cast<long long>(done) : -1;
    const auto size = static_cast<std::size_t>(got);
    std::size_t written = 0;
    while (written < size) {
      const long sent = connection.WriteSome(piece + written, size - written);
      if (sent == kWouldBlock) {
        // The session may hold part of these bytes in a record it could not
        // send: its retry gives the same bytes from the outbox.
        try {
          connection.outbox.bytes.assign(piece + written, size - written);
        } catch (const std::bad_alloc&) {
          return static_cast<long long>(done + written);
        }
        connection.outbox.bytesFrom = 0;
        return static_cast<long long>(done + size);
      }
      if (sent <= 0) return done + written > 0 ? static_cast<long long>(done + written) : -1;
      written += static_cast<std::size_t>(sent);
    }
    done += size;
  }
  return static_cast<long long>(done);
}

}  // namespace

long SendResponseBytes(Connection& connection, const char* data, std::size_t size, bool more) {
  if (connection.exchange != nullptr) {  // a stream's body: its session frames it
    AddExchangeBytes(*connection.exchange, data, size);
    return static_cast<long>(size);
  }
  Outbox& outbox = connection.outbox;
  if (!outbox.enabled) return connection.transport.SendAll(data, size, more);
  if (outbox.spilled) {
    const int spilled = SpillBytes(outbox, data, size);
    if (spilled > 0) return static_cast<long>(size);
    // Past the spool's bound: what waits goes out first, the worker waiting.
    if (spilled < 0 || !WaitInPace(connection)) return -1;
  }
  // Bytes never overtake a file range that waits.
  if (outbox.fileLeft > 0 && !WaitInPace(connection)) return -1;
  std::size_t done = 0;
  if (outbox.Empty()) {
    BoundQueueFor(connection, size);
    while (done < size) {
      const long sent = connection.WriteSome(data + done, size - done, more);
      if (sent == kWouldBlock) break;
      if (sent <= 0) return -1;
      done += static_cast<std::size_t>(sent);
    }
    if (done == size) return static_cast<long>(size);
  }
  const std::size_t waiting = outbox.bytes.size() - outbox.bytesFrom;
  if (waiting + (size - done) > kMaxOutboxBytes) {
    const bool first = outbox.Empty();
    const int spilled = SpillBytes(outbox, data + done, size - done);
    if (spilled < 0) return -1;
    if (spilled > 0) {
      if (first) StartSendWait(connection, MonotonicMs());
      return static_cast<long>(size);
    }
    // No more may be spooled: the worker waits until what waits is out, and
    // the rest of this one piece then waits in the outbox, whatever its size.
    if (!WaitInPace(connection)) return -1;
  }
  const bool first = outbox.Empty();
  if (first) {
    outbox.bytes.clear();
    outbox.bytesFrom = 0;
  }
  try {
    outbox.bytes.append(data + done, size - done);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (first) StartSendWait(connection, MonotonicMs());
  return static_cast<long>(size);
}

namespace {

// SendResponseFile, noting when the file ended before count.
long long SendFileNow(Connection& connection, File& file, std::uint64_t offset, std::uint64_t count, bool& ended) {
  Outbox& outbox = connection.outbox;
  if (!outbox.enabled) return connection.transport.SendFileRange(file, offset, count);
  if (outbox.fileLeft > 0) {
    // The next block of the range that waits: it waits with it.
    if (outbox.fileSource == file.NativeHandle() && outbox.fileOffset + outbox.fileLeft == offset) {
      outbox.fileLeft += count;
      return static_cast<long long>(count);
    }
    if (!WaitInPace(connection)) return -1;
  }
  const bool first = outbox.Empty();
  if (first) BoundQueueFor(connection, count);
  std::uint64_t done = 0;
  if (first && connection.transport.IsTls()) {
    const long long taken = SendFileThroughSession(connection, file, offset, count, ended);
    if (outbox.Empty()) return taken;  // all out, or the file or the client failed
    done = static_cast<std::uint64_t>(taken);
  } else if (first) {
    while (done < count) {
      const long long sent = connection.WriteFileSome(file, offset + done, count - done);
      if (sent == kWouldBlock) break;
      if (sent == 0) ended = true;
      if (sent <= 0) return done > 0 || sent == 0 ? static_cast<long long>(done) : -1;
      done += static_cast<std::uint64_t>(sent);
    }
    if (done == count) return static_cast<long long>(count);
  }
  if (done == count) {  // nothing more to hold: the range's last piece waits as bytes
    if (first) StartSendWait(connection, MonotonicMs());
    return static_cast<long long>(count);
  }
  if (!outbox.file.Share(file)) {
    // The file cannot be held for later: the worker sends the rest itself.
    if (!WaitInPace(connection)) return done > 0 ? static_cast<long long>(done) : -1;
    const long long sent = connection.transport.SendFileRange(file, offset + done, count - done);
    if (sent < 0) return done > 0 ? static_cast<long long>(done) : -1;
    return static_cast<long long>(done) + sent;
  }
  outbox.fileSource = file.NativeHandle();
  outbox.fileOffset = offset + done;
  outbox.fileLeft = count - done;
  if (first) StartSendWait(connection, MonotonicMs());
  return static_cast<long long>(count);
}

}  // namespace

long long SendResponseFile(Connection& connection, File& file, std::uint64_t offset, std::uint64_t count,
                           bool* fileEnded) {
  bool ended = false;
  if (connection.exchange != nullptr) {
    if (fileEnded != nullptr) *fileEnded = false;
    return AddExchangeFile(*connection.exchange, file, offset, count) ? static_cast<long long>(count) : -1;
  }
  const long long result = SendFileNow(connection, file, offset, count, ended);
  if (fileEnded != nullptr) *fileEnded = ended;
  return result;
}

void DropUnsent(Connection& connection) { EmptyOutbox(connection); }

std::uint64_t SpooledBytes() { return spooledBytes.load(std::memory_order_relaxed); }
void SetSpoolLimit(std::uint64_t bytes) { spoolLimit.store(bytes, std::memory_order_relaxed); }

void ReportShortFile(const Connection& connection, std::uint64_t missing) {
  ConsolePrintf("Connection from %s closed: the file of %s ended %llu bytes short of what its head announced "
                "(%lld body bytes sent)\r\n",
                connection.remoteAddress.c_str(), Printable(connection.uri).c_str(), static_cast<unsigned long long>(missing),
                connection.request.bytesSent);
}

int ContinueSending(Connection& connection, std::int64_t nowMs) {
  Outbox& outbox = connection.outbox;
  std::uint64_t budget = kSendSlice;
  const bool tls = connection.transport.IsTls();
  while (!outbox.Empty() && budget > 0) {
    if (tls && outbox.bytesFrom == outbox.bytes.size() && !StageFilePiece(outbox)) {
      EndAtFileEnd(connection);
      return 0;
    }
    long long sent;
    if (outbox.bytesFrom < outbox.bytes.size()) {
      const std::size_t piece = static_cast<std::size_t>(
          std::min<std::uint64_t>(outbox.bytes.size() - outbox.bytesFrom, budget));
      sent = connection.WriteSome(outbox.bytes.data() + outbox.bytesFrom, piece, outbox.fileLeft > 0);
      if (sent > 0) outbox.bytesFrom += static_cast<std::size_t>(sent);
    } else {
      sent = connection.WriteFileSome(outbox.file, outbox.fileOffset, std::min(outbox.fileLeft, budget));
      if (sent > 0) {
        outbox.fileOffset += static_cast<std::uint64_t>(sent);
        outbox.fileLeft -= static_cast<std::uint64_t>(sent);
      }
    }
    if (sent == kWouldBlock) {
      // Bytes taken in time count: the pace is judged only once no room is left.
      if (nowMs + kTimerSlackMs >= PaceDeadline(outbox)) {
        const std::uint64_t taken = outbox.taken - outbox.paceBase;
        EmptyOutbox(connection);
        ConsolePrintf("Connection from %s closed: the client took %llu bytes in %d ms, less than %lld; "
                      "%lld body bytes of %s sent\r\n",
                      connection.remoteAddress.c_str(), static_cast<unsigned long long>(taken), Config().timeout,
                      static_cast<long long>(kMinBytesPerTimeout), connection.request.bytesSent,
                      Printable(connection.uri).c_str());
        return 0;
      }
      connection.deadlineMs = PaceDeadline(outbox);  // the write noted what it waits for
      return kSendWait;
    }
    if (sent == 0 && outbox.bytesFrom == outbox.bytes.size()) {  // the file ended before what its head announced
      EndAtFileEnd(connection);
      return 0;
    }
    if (sent <= 0) {  // failed
      EmptyOutbox(connection);
      return 0;
    }
    budget -= static_cast<std::uint64_t>(sent);
    outbox.taken += static_cast<std::uint64_t>(sent);
    if (outbox.taken - outbox.paceBase >= static_cast<std::uint64_t>(kMinBytesPerTimeout)) {
      outbox.paceBase = outbox.taken;
      outbox.paceSinceMs = nowMs;
    }
  }
  if (!outbox.Empty()) {
    // The slice is used up: other connections get their turn first.
    connection.waitFor = IoWait::kWritable;
    connection.deadlineMs = PaceDeadline(outbox);
    return kSendMore;
  }
  EmptyOutbox(connection);
  return 1;
}

}  // namespace halbek
