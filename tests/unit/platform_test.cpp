// The POSIX platform layer: sockets, files, directories, child processes,
// libraries, the service notifications and the bounded formatter.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/library.h"
#include "platform/poller.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/signals.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "platform/thread.h"

namespace halbek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory for one test, removed afterwards.
class TempDir {
 public:
  // mkdtemp creates the directory with owner-only rights and writes the unique suffix into pattern
  // in place. The result is copied into path_ before pattern goes out of scope, so the array may
  // be a local.
  TempDir() {
    char pattern[] = "/tmp/halbek_platform_XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    // Only the top directory gets its owner rights back, so entries in it can be unlinked even
    // after a test narrowed them. Errors go into ignored, so the destructor never throws.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  // The name is joined after a slash exactly as given, so dir / "sub/" keeps its trailing slash;
  // the attribute and search tests rely on that.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content) {
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the next line reads or opens it.
  std::ofstream(path, std::ios::binary) << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty string, because the iterator over a failed stream
  // starts at its end.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lowest free descriptor number, which the next open or socket gets.
int NextDescriptor() {
  // POSIX hands out the lowest free number. Closing it at once leaves that number free, so the
  // next descriptor this thread creates is expected to get it; several tests compare against this
  // value.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

// F_GETFD fails on a number that is not open. This shows whether the number is still in use, not
// which object it refers to.
bool IsValidDescriptor(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// A loopback port nobody listens on right now.
std::uint16_t FreePort() {
  // Binding with port 0 asks the kernel to pick a free port. getsockname reads the choice back,
  // and closing the socket frees the port again for the test to bind.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // getsockname needs the buffer size in and gives the used size back, so it takes a variable
  // rather than a constant.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port comes back in network byte order; ntohs turns it into the host number that Bind and
  // htons expect.
  return ntohs(address.sin_port);
}

// True once pid is neither running nor a zombie, within a bounded wait.
bool ProcessGone(pid_t pid, bool zombieCounts = false) {
  // It checks every 5 ms for at most 5 s, so a process that never goes away fails the test instead
  // of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A process reaped between the open and the read fails the read (ESRCH).
    char text[512];
    // /proc/<pid>/stat exists while the process runs or is a zombie. Once it is reaped, either the
    // open or the read fails, and both count as gone.
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd >= 0 ? ::read(fd, text, sizeof text) : -1;
    if (fd >= 0) ::close(fd);
    if (got <= 0) return true;
    const std::string_view stat(text, static_cast<std::size_t>(got));
    // The command name in parentheses may itself hold ')' or blanks, so the state letter is found
    // two characters past the last ')'.
    const auto close = stat.rfind(')');
    // A zombie is dead but not yet reaped. For a process this test cannot reap, such as the
    // grandchild, that state is taken as ended.
    if (zombieCounts && close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Waits until thread tid sleeps in the kernel (in a blocking call).
bool WaitUntilBlocked(pid_t tid) {
  // Each thread of this process has its own stat under /proc/self/task, so the state of one thread
  // can be watched.
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string stat = ReadFile(path);
    const auto close = stat.rfind(')');
    // 'S' is interruptible sleep, the state a thread is in while blocked in recv or accept. The
    // caller acts only once the other thread is inside the call.
    if (close != std::string::npos && stat.compare(close + 2, 1, "S") == 0) return true;
    std::this_thread::yield();
  }
  return false;
}

// Everything the child wrote until it closed its output.
std::string ReadAll(PipeEnd& pipe) {
  std::string text;
  char buffer[512];
  long got;
  while ((got = pipe.Read(buffer, sizeof buffer, 5000)) > 0) text.append(buffer, got);
  // The expectation tells a clean end of output (0) from a stall that ran out the time (negative).
  EXPECT_EQ(got, 0) << "the child's output did not end in time";
  return text;
}

TEST(SocketTest, PairCarriesBytesAndReceiveTimesOut) {
  Socket first, second;
  ASSERT_TRUE(CreateSocketPair(first, second));
  EXPECT_EQ(first.SendAll("hello"), 5);
  char buffer[16];
  EXPECT_EQ(second.Receive(buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  // With 100 ms set and nothing sent, Receive must fail rather than block. The 90 ms floor leaves
  // room for timer rounding.
  second.SetReceiveTimeout(100);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(second.Receive(buffer, sizeof buffer), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);

  first.Close();
  // Zero is end of stream. It is reported only after the bytes already sent ("hello") have been
  // taken.
  EXPECT_EQ(second.Receive(buffer, sizeof buffer), 0) << "peer closed";
  EXPECT_EQ(second.SendAll("x"), -1) << "peer gone: an error, not a SIGPIPE";
}

// A client that takes a trickle (512 bytes each 20 ms: about 8 KB per send
// time-out) over a connection whose buffers are small enough for every
// trickle to let the sender go on: the send gives up while the client still
// reads, instead of lasting as long as the client likes.
TEST(SocketTest, ClientSlowerThanThePaceIsGivenUpOn) {
  TempDir dir;
  // 4 << 20 is 4,194,304 bytes. At 25,600 bytes a second (512 per 20 ms) the client would need
  // about 164 s, far past the reader's 20 s limit.
  const std::string data(4 << 20, 'x');
  WriteFile(dir / "data", data);
  // 4096-byte buffers on both ends keep little in flight, so each small read by the client frees
  // room and lets the sender go on a little.
  const int small = 4096;
  for (const bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "SendFileRange" : "SendAll");
    const std::uint16_t port = FreePort();
    Socket listener;
    ASSERT_TRUE(listener.CreateTcp());
    ASSERT_EQ(listener.Bind("127.0.0.1", port), 0);
    ASSERT_EQ(listener.Listen(), 0);
    // The small receive buffer is set before connect, so the window offered to the sender is small
    // from the start of the connection.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // A 2 s receive time-out lets the reader's recv give up on its own if nothing more comes.
    const timeval wait{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    Socket sender;
    // Taken just before Accept, this is the number the accepted socket will get. The send buffer
    // is then set through the raw number.
    const int senderNumber = NextDescriptor();
    std::string peer;
    std::uint32_t peerPort = 0;
    ASSERT_EQ(listener.Accept(sender, peer, peerPort), 0);
    ASSERT_EQ(::setsockopt(senderNumber, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    // With 300 ms and a client freeing about 7,680 bytes per 300 ms, every single wait ends in
    // time. Only a pace rule can stop the send before the client's 20 s.
    sender.SetSendTimeout(300);

    std::atomic<bool> senderDone{false};
    std::atomic<bool> clientGaveUp{false};
    std::thread reader([&] {
      char buffer[512];
      const auto until = std::chrono::steady_clock::now() + 20s;
      // The reader stops when the sender has finished, when 20 s have passed, or when recv fails
      // or sees the end.
      while (!senderDone && std::chrono::steady_clock::now() < until) {
        if (::recv(client, buffer, sizeof buffer, 0) <= 0) break;
        std::this_thread::sleep_for(20ms);
      }
      // This is true only if the reader quit while the sender was still sending, which means the
      // send outlasted the client.
      clientGaveUp = !senderDone;
      ::shutdown(client, SHUT_RDWR);
    });
    File file;
    ASSERT_EQ(file.OpenRead((dir / "data").c_str()), 0);
    // Both paths get the same client and the same limits; only the result they report differs, as
    // the checks below show.
    const long long result = fromFile ? sender.SendFileRange(file, 0, data.size())
                                      : sender.SendAll(data.data(), data.size());
    // This is set before join, so the reader's loop sees it at its next turn and leaves.
    senderDone = true;
    reader.join();
    ::close(client);
    // A file send reports the bytes that went out before it gave up.
    if (fromFile) {
      EXPECT_LT(result, static_cast<long long>(data.size()));
    } else {
      EXPECT_EQ(result, -1);
    }
    EXPECT_FALSE(clientGaveUp) << "the send went on until the client stopped reading";
  }
}

TEST(SocketTest, CloseReleasesTheDescriptorOnce) {
  // This puts the process into the server's signal setup before any socket is used.
  PrepareProcessSignals();
  Socket first, second;
  // This is the number the first end of the pair is expected to take. After first.Close() an open
  // must get it back, as checked next.
  const int number = NextDescriptor();
  ASSERT_TRUE(CreateSocketPair(first, second));
  first.Close();
  EXPECT_FALSE(first.IsOpen());
  const int reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(reused, number);
  // A second Close on the same Socket must do nothing, because its old number now belongs to
  // reused.
  first.Close();
  // The move takes over the descriptor. Closing the moved-from second must leave it alone.
  Socket moved(std::move(second));
  second.Close();
  EXPECT_TRUE(IsValidDescriptor(reused)) << "a second Close closed a number now owned elsewhere";
  // The send fails because the peer end, first, is closed. moved still holds a working descriptor.
  EXPECT_EQ(moved.SendAll("x"), -1);
  ::close(reused);
}

TEST(SocketTest, ConcurrentClosesNeverHitAReusedNumber) {
  // Two hundred rounds give the two racing closes many chances to meet inside Close.
  for (int round = 0; round < 200; ++round) {
    Socket first, second;
    ASSERT_TRUE(CreateSocketPair(first, second));
    std::atomic<int> ready{0};
    auto closer = [&] {
      ready.fetch_add(1);
      while (ready.load() < 3) std::this_thread::yield();
      // Both threads and the main thread wait until the counter reaches 3, so the two closes and
      // the opens below start at about the same moment.
      first.Close();
    };
    std::thread a(closer), b(closer);
    ready.fetch_add(1);
    while (ready.load() < 3) std::this_thread::yield();
    // Grab numbers as they come free; none of them may be closed under us.
    std::vector<int> opened;
    // Four opens pick up whichever numbers the closes free. If a number were closed twice, one of
    // these would be closed under the test, and IsValidDescriptor would then fail for it.
    for (int i = 0; i < 4; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    a.join();
    b.join();
    for (const int fd : opened) {
      EXPECT_TRUE(IsValidDescriptor(fd)) << "round " << round;
      ::close(fd);
    }
  }
}

TEST(SocketTest, CloseDuringAReceiveWaitsForIt) {
  Socket first, second;
  // This is the number first will get. It must stay taken until the receive that uses it has
  // returned.
  const int number = NextDescriptor();
  ASSERT_TRUE(CreateSocketPair(first, second));
  // 5000 ms keeps the receive blocked well past the steps below, so Close surely meets it while it
  // is inside the call.
  first.SetReceiveTimeout(5000);
  std::atomic<pid_t> receiving{0};
  auto receiver = std::async(std::launch::async, [&] {
    char buffer[8];
    // The thread id is published before the call, so the main thread can wait for this thread to
    // sleep in the kernel.
    receiving = ::gettid();
    return first.Receive(buffer, sizeof buffer);
  });
  while (receiving.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(WaitUntilBlocked(receiving.load()));
  first.Close();
  EXPECT_FALSE(first.IsOpen());
  // Close has returned, yet the number is still held, because the receiving thread may still use
  // it.
  EXPECT_NE(NextDescriptor(), number) << "released while another thread may still use it";
  // The receive that began before Close still gets these 2 bytes, so the descriptor stays usable
  // by a user already inside a call.
  EXPECT_EQ(second.SendAll("go"), 2);
  ASSERT_EQ(receiver.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(receiver.get(), 2);
  // Once the receive has returned, the deferred release has happened and the number is free again.
  EXPECT_EQ(NextDescriptor(), number) << "the last user releases it";
}

// Connects a client to the listener's address and checks the peer that
// Accept reports: its text and the client's own port.
void ExpectAcceptedPeer(Socket& listener, sockaddr* address, socklen_t length, const char* text) {
  const int client = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, address, length), 0);
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &localLength);
  // The family picks the right structure. Both hold the port in network order, which is turned
  // into a host number for the check below.
  const std::uint16_t clientPort = local.ss_family == AF_INET6
                                       ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                       : reinterpret_cast<sockaddr_in&>(local).sin_port;
  Socket accepted;
  std::string peer;
  std::uint32_t peerPort = 0;
  EXPECT_EQ(listener.Accept(accepted, peer, peerPort), 0);
  EXPECT_EQ(peer, text);
  EXPECT_EQ(peerPort, ntohs(clientPort));
  ::close(client);
}

TEST(SocketTest, ListenAcceptAndShutdownWakesAccept) {
  const std::uint16_t port = FreePort();
  Socket listener;
  ASSERT_TRUE(listener.CreateTcp());
  // An octet above 255 makes the text no valid address, so Bind refuses it.
  EXPECT_NE(listener.Bind("127.0.0.300", port), 0);
  // Bind takes numeric addresses only; a host name is refused rather than looked up.
  EXPECT_NE(listener.Bind("localhost", port), 0);
  ASSERT_EQ(listener.Bind("127.0.0.1", port), 0);
  ASSERT_EQ(listener.Listen(), 0);

  Socket rival;
  ASSERT_TRUE(rival.CreateTcp());
  // A second socket cannot bind the port that the first is listening on, so a port is never
  // shared.
  EXPECT_NE(rival.Bind("127.0.0.1", port), 0) << "a listening port is never shared";

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ExpectAcceptedPeer(listener, reinterpret_cast<sockaddr*>(&address), sizeof address, "127.0.0.1");

  std::atomic<pid_t> accepting{0};
  auto blocked = std::async(std::launch::async, [&] {
    Socket next;
    std::string ignored;
    std::uint32_t ignoredPort;
    // The id is published before Accept, so the main thread can wait until this thread is blocked
    // in it.
    accepting = ::gettid();
    const int result = listener.Accept(next, ignored, ignoredPort);
    // The thread closes the listener as well. This second Close comes after the main thread's
    // Close and must do nothing.
    listener.Close();
    return result;
  });
  while (accepting.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(WaitUntilBlocked(accepting.load()));
  // Shutting down a listening socket wakes a thread blocked in accept. Close alone is not relied
  // on for that.
  listener.ShutdownBoth();
  listener.Close();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready) << "accept was not woken";
  // The woken Accept reports a failure, not a client.
  EXPECT_NE(blocked.get(), 0);
  EXPECT_FALSE(listener.IsOpen());
}

// The workers' way: a non-blocking listening socket gives only clients that
// wait, and the client it gives never blocks either.
TEST(SocketTest, NonBlockingListenerTakesOnlyWaitingClients) {
  const std::uint16_t port = FreePort();
  Socket listener;
  ASSERT_TRUE(listener.CreateTcp());
  ASSERT_EQ(listener.Bind("127.0.0.1", port), 0);
  ASSERT_EQ(listener.Listen(), 0);
  ASSERT_TRUE(listener.SetNonBlocking(true));
  Socket accepted;
  std::string peer;
  std::uint32_t peerPort = 0;
  // With no connection queued, a non-blocking Accept returns kNoClientWaiting at once instead of
  // waiting.
  EXPECT_EQ(listener.Accept(accepted, peer, peerPort), kNoClientWaiting);

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  pollfd waiting{static_cast<int>(listener.NativeHandle()), POLLIN, 0};
  // connect on loopback can return before the connection is ready to accept. poll waits up to 5 s
  // until the listener reports one, so the Accept below finds it.
  ASSERT_EQ(::poll(&waiting, 1, 5000), 1);
  ASSERT_EQ(listener.Accept(accepted, peer, peerPort), 0);
  EXPECT_EQ(peer, "127.0.0.1");
  char byte;
  // The accepted socket is non-blocking too: with nothing sent, ReceivePending fails at once
  // rather than waiting.
  EXPECT_EQ(accepted.ReceivePending(&byte, 1), -1) << "nothing sent yet, and no wait";
  // The only queued client has been taken, so the queue is empty again.
  EXPECT_EQ(listener.Accept(accepted, peer, peerPort), kNoClientWaiting);
  EXPECT_TRUE(listener.SetNonBlocking(false));
  ::close(client);
}

TEST(SocketTest, IPv6EndpointsBindInBracketsAndNameTheirPeers) {
  // Only text in brackets names an IPv6 endpoint. "*" and bare "::1" are treated as IPv4.
  EXPECT_EQ(EndpointFamily("[::1]"), AddressFamily::kIPv6);
  EXPECT_EQ(EndpointFamily("*"), AddressFamily::kIPv4);
  EXPECT_EQ(EndpointFamily("::1"), AddressFamily::kIPv4);  // no brackets: not an IPv6 endpoint

  const std::uint16_t port = FreePort();
  Socket listener;
  ASSERT_TRUE(listener.CreateTcp(nullptr, AddressFamily::kIPv6));
  // Each of these fails in Bind: an unclosed bracket, empty brackets, a non-hex group, an IPv4
  // address in brackets, text after the bracket, and a scope suffix.
  for (const char* bad : {"[::1", "[]", "[::zz]", "[127.0.0.1]", "[::1]x", "[fe80::1%lo]"}) {
    EXPECT_NE(listener.Bind(bad, port), 0) << bad;
  }
  ASSERT_EQ(listener.Bind("[::1]", port), 0);
  ASSERT_EQ(listener.Listen(), 0);

  // "[::]" keeps to IPv6, so "*" can take the same port for IPv4.
  Socket any6;
  // Each IPv6 socket here is made with kIPv6 before Bind. The IPv4 one uses the default.
  ASSERT_TRUE(any6.CreateTcp(nullptr, AddressFamily::kIPv6));
  const std::uint16_t shared = FreePort();
  ASSERT_EQ(any6.Bind("[::]", shared), 0);
  ASSERT_EQ(any6.Listen(), 0);
  Socket any4;
  ASSERT_TRUE(any4.CreateTcp());
  // Bind alone shows the port is free for IPv4; any4 never needs to listen.
  EXPECT_EQ(any4.Bind("*", shared), 0);

  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  // Accept names an IPv6 peer without brackets.
  ExpectAcceptedPeer(listener, reinterpret_cast<sockaddr*>(&address), sizeof address, "::1");
}

TEST(SocketTest, SendFileRangeSendsThePart) {
  TempDir dir;
  WriteFile(dir / "data", "0123456789");
  File file;
  ASSERT_EQ(file.OpenRead((dir / "data").c_str()), 0);
  Socket first, second;
  ASSERT_TRUE(CreateSocketPair(first, second));
  // Offset 2 and length 5 send "23456" from "0123456789".
  EXPECT_EQ(first.SendFileRange(file, 2, 5), 5);
  // From offset 8 only "89" remains, so 2 of the 100 asked for go out. A short count happens only
  // at the end of the file.
  EXPECT_EQ(first.SendFileRange(file, 8, 100), 2) << "short only at the end of the file";
  char buffer[16];
  // Both sends arrived before this read, so one Receive takes all 7 bytes in order.
  EXPECT_EQ(second.Receive(buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(buffer, 7), "2345689");
}

// A followed socket stays watched from one report to the next; the kernel
// looks at it anew only when it must, and no bytes are ever left unreported.
TEST(PollerTest, FollowReportsEveryArrivalAndNeverStrandsUnreadBytes) {
  Poller poller;
  ASSERT_TRUE(poller.Open());
  Socket near, far;
  ASSERT_TRUE(CreateSocketPair(near, far));
  int key = 0;
  void* keys[4];
  char buffer[64];
  ASSERT_TRUE(poller.Follow(far, &key, IoWait::kReadable));
  // A timeout of 0 makes Wait return at once. Wait returns how many keys it wrote into keys.
  EXPECT_EQ(poller.Wait(keys, 4, 0), 0) << "a quiet socket is reported";

  // Read dry, followed again unchanged: what comes next is still reported.
  ASSERT_EQ(near.SendSome("a", 1), 1);
  // The byte "a" makes the followed socket report once, within 1000 ms.
  ASSERT_EQ(poller.Wait(keys, 4, 1000), 1);
  EXPECT_EQ(far.ReceiveSome(buffer, sizeof buffer), 1);
  // After a dry read, following again with the same arguments must keep later arrivals reported.
  ASSERT_TRUE(poller.Follow(far, &key, IoWait::kReadable));
  ASSERT_EQ(near.SendSome("b", 1), 1);
  EXPECT_EQ(poller.Wait(keys, 4, 1000), 1) << "bytes after a dry read are not reported";
  EXPECT_EQ(far.ReceiveSome(buffer, sizeof buffer), 1);

  // A receive that filled its buffer may have left bytes: Follow looks again.
  ASSERT_EQ(near.SendSome("cdef", 4), 4);
  // "cdef" gives one report. The read of 2 takes "cd" and leaves "ef" unread.
  ASSERT_EQ(poller.Wait(keys, 4, 1000), 1);
  EXPECT_EQ(far.ReceiveSome(buffer, 2), 2);
  // No new bytes arrived since the last report, so a plain Wait stays silent even though "ef" is
  // still there.
  EXPECT_EQ(poller.Wait(keys, 4, 0), 0) << "a report came without new bytes";
  ASSERT_TRUE(poller.Follow(far, &key, IoWait::kReadable));
  // Follow looks at the socket again and reports the "ef" left behind by the read that filled its
  // buffer.
  EXPECT_EQ(poller.Wait(keys, 4, 0), 1) << "bytes left unread were not reported on Follow";
  // Followed without any receive since: the same holds.
  ASSERT_TRUE(poller.Follow(far, &key, IoWait::kReadable));
  // A second Follow without any receive in between must report the same unread bytes again.
  EXPECT_EQ(poller.Wait(keys, 4, 0), 1) << "unread bytes were not reported after a Follow without a receive";

  // Followed for room, then forgotten: nothing more is reported.
  ASSERT_TRUE(poller.Follow(far, &key, IoWait::kWritable));
  // An empty send buffer means room to send, so following for writability reports at once.
  EXPECT_EQ(poller.Wait(keys, 4, 0), 1) << "room to send is not reported";
  poller.Forget(far);
  ASSERT_EQ(near.SendSome("g", 1), 1);
  // After Forget, neither the new "g" nor the unread "ef" is reported.
  EXPECT_EQ(poller.Wait(keys, 4, 0), 0) << "a forgotten socket is reported";
  // Followed anew after Forget: a fresh watch, with the unread bytes reported.
  ASSERT_TRUE(poller.Follow(far, &key, IoWait::kReadable));
  // A fresh Follow after Forget reports the unread "efg".
  EXPECT_EQ(poller.Wait(keys, 4, 0), 1) << "a socket followed anew does not report its unread bytes";

  // Closed while a copy of its descriptor lives on (a program being started
  // holds one for a moment): its watch ends with it, so no report names a
  // record freed with the socket.
  EXPECT_EQ(far.ReceiveSome(buffer, sizeof buffer), 3);  // "efg"
  // A new watch is set up just before the close, so the check below is about a live watch.
  ASSERT_TRUE(poller.Follow(far, &key, IoWait::kReadable));
  // The copy keeps the underlying open file alive after far.Close(), so any report of "h" could
  // only come from a watch left behind.
  const int copy = ::dup(static_cast<int>(far.NativeHandle()));
  ASSERT_GE(copy, 0);
  far.Close();
  ASSERT_EQ(near.SendSome("h", 1), 1);
  // 100 ms gives a leftover watch time to fire. None may fire.
  EXPECT_EQ(poller.Wait(keys, 4, 100), 0) << "a closed socket is reported through a copy of its descriptor";
  ::close(copy);
}

// A one-shot watch that was reported stays silent until watched again, by
// any key (a responder's socket goes from one connection to the next), and
// a follow that was taken for another purpose looks at the socket anew.
TEST(PollerTest, ReportedWatchIsSilentUntilWatchedAgainAndEndsWithTheSocket) {
  Poller poller;
  ASSERT_TRUE(poller.Open());
  Socket near, far;
  ASSERT_TRUE(CreateSocketPair(near, far));
  int first = 0, second = 0;
  void* keys[4];
  // Watch is one-shot: it reports once with its key and then goes quiet.
  ASSERT_TRUE(poller.Watch(far, &first));
  ASSERT_EQ(near.SendSome("a", 1), 1);
  ASSERT_EQ(poller.Wait(keys, 4, 1000), 1);
  EXPECT_EQ(keys[0], &first);
  ASSERT_EQ(near.SendSome("b", 1), 1);
  // The one-shot watch has already reported, so the new byte "b" brings no report.
  EXPECT_EQ(poller.Wait(keys, 4, 0), 0) << "a reported one-shot watch reported again";
  // Watching again, even with another key, re-arms the socket.
  ASSERT_TRUE(poller.Watch(far, &second)) << "a reported socket could not be watched again";
  // The re-armed watch reports the bytes already unread at once, with the new key.
  ASSERT_EQ(poller.Wait(keys, 4, 0), 1) << "unread bytes not reported when watched again";
  EXPECT_EQ(keys[0], &second);

  // Followed (a connection's own socket) after a dry read: a report taken as
  // something else's is made good by lookAnew.
  char buffer[8];
  // Reading both bytes, "ab", leaves the socket dry before it is followed.
  EXPECT_EQ(far.ReceiveSome(buffer, sizeof buffer), 2);
  ASSERT_TRUE(poller.Follow(far, &first, IoWait::kReadable));
  ASSERT_EQ(near.SendSome("c", 1), 1);
  ASSERT_EQ(poller.Wait(keys, 4, 1000), 1);  // taken, say, while another wait was under way
  // lookAnew makes Follow check the socket itself, so the "c" whose report Wait just took is
  // reported again.
  ASSERT_TRUE(poller.Follow(far, &first, IoWait::kReadable, /*lookAnew=*/true));
  EXPECT_EQ(poller.Wait(keys, 4, 0), 1) << "bytes whose report was taken stranded";

  // Watched once and closed while a copy of its descriptor lives on.
  ASSERT_TRUE(poller.Watch(far, &second));
  // This report uses up the one-shot watch before the socket is closed with a copy still open.
  ASSERT_EQ(poller.Wait(keys, 4, 0), 1);
  const int copy = ::dup(static_cast<int>(far.NativeHandle()));
  ASSERT_GE(copy, 0);
  // The copy keeps the old open file alive after this close.
  far.Close();
  Socket other, reopened;
  ASSERT_TRUE(CreateSocketPair(other, reopened));
  // The new pair may take the number far had. Watching it must succeed despite the earlier watch
  // on the old socket.
  ASSERT_TRUE(poller.Watch(reopened, &first)) << "a new socket could not be watched";
  ASSERT_EQ(other.SendSome("d", 1), 1);
  // Only the new watch's key comes back; nothing from the closed socket's watch shows up.
  ASSERT_EQ(poller.Wait(keys, 4, 1000), 1);
  EXPECT_EQ(keys[0], &first);
  ::close(copy);
}

TEST(FileTest, AttributesTable) {
  TempDir dir;
  WriteFile(dir / "plain.txt", "12345");
  WriteFile(dir / "locked.txt", "x");
  ::chmod((dir / "locked.txt").c_str(), 0444);
  WriteFile(dir / ".hidden", "");
  fs::create_directory(dir / "sub");
  // A FIFO is neither a file nor a directory; the table expects it to count as system.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The link's own name begins with a dot. The table expects hidden from that name, but the size
  // of its target (5) because the link is followed.
  ASSERT_EQ(::symlink("plain.txt", (dir / ".link").c_str()), 0);

  struct Case {
    int line;
    std::string path;
    bool directory, readOnly, hidden, system;
    std::uint64_t size;
  };
  const Case cases[] = {
      {__LINE__, dir / "plain.txt", false, false, false, false, 5},
      {__LINE__, dir / "locked.txt", false, true, false, false, 1},
      {__LINE__, dir / ".hidden", false, false, true, false, 0},
      {__LINE__, dir / "sub", true, false, false, false, 0},
      {__LINE__, dir / "sub/", true, false, false, false, 0},
      {__LINE__, dir / "fifo", false, false, false, true, 0},
      {__LINE__, dir / ".link", false, false, true, false, 5},  // followed
      {__LINE__, dir / "sub/.", true, false, false, false, 0},
  };
  // SCOPED_TRACE names the table line of a failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FileAttributes a;
    ASSERT_TRUE(GetFileAttributes(c.path.c_str(), a));
    EXPECT_EQ(a.directory, c.directory);
    EXPECT_EQ(a.readOnly, c.readOnly);
    EXPECT_EQ(a.hidden, c.hidden);
    EXPECT_EQ(a.system, c.system);
    // Directory sizes are left unchecked.
    if (!c.directory) {
      EXPECT_EQ(a.size, c.size);
    }
    // This only checks that a write time was filled in above a fixed floor; the exact value is not
    // compared.
    EXPECT_GT(a.lastWriteTime, 1600000000);
  }
  FileAttributes missing;
  EXPECT_FALSE(GetFileAttributes((dir / "nothing").c_str(), missing));
  // A trailing slash after a regular file makes the path invalid, so the lookup fails.
  EXPECT_FALSE(GetFileAttributes((dir / "plain.txt/").c_str(), missing));
}

TEST(FileTest, OpenReadRefusesDirectoriesAndNeverHangsOnAFifo) {
  TempDir dir;
  File file;
  // Opening a directory for reading is refused, and the File stays closed.
  EXPECT_NE(file.OpenRead(dir.path().c_str()), 0);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_NE(file.OpenRead((dir / "missing").c_str()), 0);

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A plain open of a FIFO for reading waits for a writer. OpenRead must return within the 5 s
  // allowed, whatever it returns.
  auto opening = std::async(std::launch::async, [&] {
    File fifo;
    return fifo.OpenRead((dir / "fifo").c_str());
  });
  EXPECT_EQ(opening.wait_for(5s), std::future_status::ready) << "a FIFO without writer blocked";

  WriteFile(dir / "data", "abc");
  ASSERT_EQ(file.OpenRead((dir / "data").c_str()), 0);
  char buffer[8];
  // Three bytes come back, then 0 marks the end of the file.
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 3);
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 0);
}

TEST(FileTest, AppendTextLineWritesCrLf) {
  TempDir dir;
  const std::string log = dir / "service.log";
  // Each "\n" becomes "\r\n". Text without a final newline gets no line end added, as "third"
  // shows.
  EXPECT_TRUE(AppendTextLine(log.c_str(), "first\n"));
  EXPECT_TRUE(AppendTextLine(log.c_str(), "second\nthird"));
  EXPECT_EQ(ReadFile(log), "first\r\nsecond\r\nthird");
  // A missing directory is not created; the call returns false.
  EXPECT_FALSE(AppendTextLine((dir / "no/such/dir").c_str(), "x\n"));
}

// Writers go on while the log is moved away and reopened: every line lands
// whole in one of the files, and a failed reopen keeps the old file.
TEST(FileTest, ReopenAppendLosesAndSplitsNoLineOfWritersUnderWay) {
  TempDir dir;
  const std::string log = dir / "access.log";
  File file;
  // All writer threads share this one File. ReopenAppend swaps what it writes to while the writes
  // go on.
  ASSERT_EQ(file.OpenAppend(log.c_str()), 0);
  constexpr int kWriters = 4;
  constexpr int kLines = 20000;
  const std::string line = "0123456789abcdef0123456789abcdef\r\n";
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&] {
      // Each Write must take the whole 34-byte line at once, or lines from different threads could
      // interleave.
      for (int n = 0; n < kLines; ++n) ASSERT_EQ(file.Write(line.data(), line.size()), static_cast<long>(line.size()));
    });
  }
  for (int moved = 1; moved <= 3; ++moved) {
    // After the rename, writes still reach the moved file until ReopenAppend opens a new one under
    // the old name.
    fs::rename(log, log + "." + std::to_string(moved));
    EXPECT_EQ(file.ReopenAppend(log.c_str()), 0);
  }
  // This reopen fails, so writers keep using the file opened by the last successful reopen, the
  // one with no suffix.
  EXPECT_NE(file.ReopenAppend((dir / "no/such/dir").c_str()), 0);
  for (auto& writer : writers) writer.join();
  std::string all;
  for (const char* suffix : {".1", ".2", ".3", ""}) all += ReadFile(log + suffix);
  // 4 writers × 20,000 lines × 34 bytes is 2,720,000 bytes. Any lost line shows up here.
  ASSERT_EQ(all.size(), line.size() * kWriters * kLines);
  // Stepping by 34 bytes, every slot must hold one whole line; a split or mixed line throws all
  // later slots out of line.
  for (std::size_t at = 0; at < all.size(); at += line.size()) ASSERT_EQ(all.compare(at, line.size(), line), 0) << at;
}

TEST(DirSearchTest, DotComesFirstAndEntriesCarryAttributes) {
  TempDir dir;
  WriteFile(dir / "a.txt", "1234");
  fs::create_directory(dir / "inner");
  DirSearch search;
  DirEntry entry;
  // First takes the directory with a trailing slash and gives "." first. "." is a directory and
  // does not count as hidden despite its leading dot.
  ASSERT_TRUE(search.First((dir.path() + "/").c_str(), entry));
  EXPECT_EQ(entry.name, ".");
  EXPECT_TRUE(entry.attributes.directory);
  EXPECT_FALSE(entry.attributes.hidden);
  std::vector<std::string> names;
  while (search.Next(entry)) {
    names.push_back(entry.name);
    if (entry.name == "a.txt") {
      EXPECT_EQ(entry.attributes.size, 4u);
      EXPECT_FALSE(entry.attributes.directory);
    }
    if (entry.name == "inner") {
      EXPECT_TRUE(entry.attributes.directory);
    }
  }
  // The order after "." is not fixed, so the names are sorted before the compare.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"..", "a.txt", "inner"}));
  // A missing directory makes First return false.
  EXPECT_FALSE(search.First((dir / "missing").c_str(), entry));
}

TEST(ProcessTest, PipeReadTimesOutAndWriteSurvivesAGoneReader) {
  PrepareProcessSignals();
  PipeEnd readEnd, writeEnd;
  ASSERT_EQ(CreatePipe(readEnd, writeEnd), 0);
  char buffer[8];
  const auto start = std::chrono::steady_clock::now();
  // Reading an empty pipe with a 100 ms time-out fails with -1 after about that long.
  EXPECT_EQ(readEnd.Read(buffer, sizeof buffer, 100), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);

  const std::string big(1 << 20, 'x');
  // 1 MiB is more than the pipe takes without a reader, so the timed write gives up and returns -1
  // even though part went in.
  EXPECT_EQ(writeEnd.WriteAll(big.data(), big.size(), 100), -1) << "nobody reads: time-out";
  // Part of the big write did go in, so bytes are there to read.
  EXPECT_GT(readEnd.Read(buffer, sizeof buffer, 100), 0);
  readEnd.Close();
  // With the read end closed, the write fails with -1.
  EXPECT_EQ(writeEnd.WriteAll("abc", 3, 1000), -1) << "reader gone";
  writeEnd.Close();

  ASSERT_EQ(CreatePipe(readEnd, writeEnd), 0);
  // AtEnd stays false while a writer exists, even with nothing to read.
  EXPECT_FALSE(readEnd.AtEnd()) << "the writer may still write";
  EXPECT_EQ(writeEnd.WriteAll("abc", 3, 0), 3);
  writeEnd.Close();
  EXPECT_FALSE(readEnd.AtEnd()) << "bytes are left to read";
  EXPECT_EQ(readEnd.Read(buffer, sizeof buffer, 0), 3);
  // AtEnd becomes true only when the writer is closed and every byte has been read.
  EXPECT_TRUE(readEnd.AtEnd());
  EXPECT_EQ(readEnd.Read(buffer, sizeof buffer, 100), 0) << "end of stream";
}

// The environment block as the CGI code builds it.
std::string Block(const std::vector<std::string>& entries) {
  std::string block;
  // std::string plus a char appends it, so each entry ends in a NUL byte.
  for (const auto& e : entries) block += e + '\0';
  // One more NUL ends the block; an empty list gives a single NUL.
  return block + '\0';
}

TEST(ProcessTest, ChildGetsExactlyItsEnvironmentDirectoryAndInput) {
  PrepareProcessSignals();  // the child must not inherit what the server blocks and ignores
  TempDir dir;
  fs::create_directory(dir / "work");
  const std::string script = dir / "show.sh";
  WriteFile(script,
            "#!/bin/sh\n"
            "read line\n"
            "echo \"in:$line\"\n"
            "echo \"args:$#:$1:$2\"\n"
            "echo \"dir:$(pwd)\"\n"
            "echo \"gateway:$GATEWAY_INTERFACE empty:${EMPTY-unset}\"\n"
            "while read k v; do case $k in SigBlk:|SigIgn:) echo \"$k $v\";; esac; done"
            " < /proc/$$/status\n"
            "echo oops >&2\n");
  ::chmod(script.c_str(), 0755);

  const std::string environment = Block({"GATEWAY_INTERFACE=CGI/1.1", "EMPTY="});
  // Tab, CR and LF separate words like blanks, and the trailing blank adds no argument, so the
  // script sees exactly "one" and "two".
  const std::string commandLine = script + " \t one\r\ntwo ";
  PipeEnd input, output;
  ChildProcess child;
  ASSERT_EQ(SpawnProcess(commandLine.c_str(), (dir / "work").c_str(), environment.c_str(), input,
                         output, child),
            0);
  const pid_t pid = static_cast<pid_t>(child.NativeHandle());
  // The child's standard input gets "hello\n"; closing input below lets the script's read end.
  EXPECT_EQ(input.WriteAll("hello\n", 6, 1000), 6);
  input.Close();
  std::string text = ReadAll(output);
  // The C library keeps two of its own real-time signals (32, 33) ignored.
  const auto ignored = text.find("SigIgn: ");
  ASSERT_NE(ignored, std::string::npos) << text;
  // The text after "SigIgn: " (8 characters) is a hex mask in which bit n-1 stands for signal n.
  const unsigned long long ignoredMask = std::strtoull(text.c_str() + ignored + 8, nullptr, 16);
  // 0x7FFFFFFF covers bits 0-30, that is signals 1 to 31.
  EXPECT_EQ(ignoredMask & 0x7FFFFFFFull, 0u) << "signals 1-31 must have default dispositions";
  // The SigIgn line is removed, because its upper bits are kept by the C library and are not
  // compared.
  text.erase(ignored, text.find('\n', ignored) + 1 - ignored);
  // "oops" in this output shows standard error goes into the same pipe. "empty:" shows EMPTY set
  // to an empty value, not unset. The all-zero SigBlk shows no signal is blocked in the child.
  EXPECT_EQ(text, "in:hello\nargs:2:one:two\ndir:" + dir.path() + "/work\n"
                  "gateway:CGI/1.1 empty:\n"
                  "SigBlk: 0000000000000000\noops\n");
  // Release reaps the ended child, so no zombie is left; the check below confirms that.
  child.Release();
  EXPECT_FALSE(child.IsRunning());
  EXPECT_TRUE(ProcessGone(pid)) << "left a zombie";
}

TEST(ProcessTest, ProgramIsFoundThroughTheServersPath) {
  const std::string environment = Block({"ONLY=this"});
  PipeEnd input, output;
  ChildProcess child;
  // env is found through the server's own search path. The child's environment holds only
  // ONLY=this, and env prints exactly that.
  ASSERT_EQ(SpawnProcess("env", "", environment.c_str(), input, output, child), 0);
  EXPECT_EQ(ReadAll(output), "ONLY=this\n");
  const pid_t pid = static_cast<pid_t>(child.NativeHandle());
  child.Release();
  EXPECT_TRUE(ProcessGone(pid));
}

TEST(ProcessTest, QuotedPartsKeepTheirBlanks) {
  TempDir dir;
  fs::create_directory(dir / "my dir");
  const std::string script = dir / "my dir/args.sh";
  // The script prints $0 and then each argument in brackets, so blanks inside an argument stay
  // visible.
  WriteFile(script, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"[$a]\"; done\n");
  ::chmod(script.c_str(), 0755);
  const std::string environment = Block({});
  struct Case {
    int line;
    std::string commandLine;
    std::string output;
  };
  const Case cases[] = {
      {__LINE__, "\"" + script + "\" \"a  b\" c", "[" + script + "]\n[a  b]\n[c]\n"},
      {__LINE__, "\"" + script + "\" x\"y z\"w \"\"", "[" + script + "]\n[xy zw]\n[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    PipeEnd input, output;
    ChildProcess child;
    // Quotes keep "a  b" with both blanks, x"y z"w joins into one argument, and "" gives an empty
    // one.
    ASSERT_EQ(SpawnProcess(c.commandLine.c_str(), "", environment.c_str(), input, output, child), 0);
    EXPECT_EQ(ReadAll(output), c.output);
  }
  PipeEnd input, output;
  ChildProcess child;
  // An unclosed quote makes SpawnProcess return EINVAL without starting a child.
  EXPECT_EQ(SpawnProcess(("\"" + script).c_str(), "", environment.c_str(), input, output, child), EINVAL);
  EXPECT_FALSE(child.IsRunning());
}

TEST(ProcessTest, StartFailuresReturnTheErrorCode) {
  TempDir dir;
  WriteFile(dir / "plain", "not a program");
  const std::string environment = Block({});
  struct Case {
    int line;
    std::string commandLine;
    std::string directory;
  };
  const Case cases[] = {
      {__LINE__, dir / "missing", ""},
      {__LINE__, "no-such-program-anywhere", ""},
      {__LINE__, dir / "plain", ""},
      {__LINE__, "env", dir / "missing-dir"},
      {__LINE__, " \r\n ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    PipeEnd input, output;
    ChildProcess child;
    // Every case fails before a child exists: a missing file, a name not on the path, a file that
    // is not a program, a missing working directory, and a command line of blanks only.
    EXPECT_NE(SpawnProcess(c.commandLine.c_str(), c.directory.c_str(), environment.c_str(), input,
                           output, child),
              0);
    EXPECT_FALSE(child.IsRunning());
    // On failure no pipe end is left open.
    EXPECT_FALSE(input.IsOpen());
    EXPECT_FALSE(output.IsOpen());
  }
}

TEST(ProcessTest, KillEndsTheWholeGroupAndReleaseReaps) {
  TempDir dir;
  const std::string script = dir / "hang.sh";
  // The script starts a 60 s sleep in the background, prints its pid and waits for it, so the
  // child has a process of its own below it.
  WriteFile(script, "#!/bin/sh\n/bin/sleep 60 &\necho $!\nwait\n");
  ::chmod(script.c_str(), 0755);
  const std::string environment = Block({});
  PipeEnd input, output;
  ChildProcess child;
  ASSERT_EQ(SpawnProcess(script.c_str(), "", environment.c_str(), input, output, child), 0);
  const pid_t pid = static_cast<pid_t>(child.NativeHandle());
  char buffer[32] = {};
  // The first line of output is the grandchild's pid. The read waits up to 5 s for it.
  ASSERT_GT(output.Read(buffer, sizeof buffer - 1, 5000), 0);
  // atoi stops at the newline after the digits.
  const pid_t grandchild = std::atoi(buffer);
  ASSERT_GT(grandchild, 0);
  // The child leads a process group of its own, which lets Kill signal that whole group.
  EXPECT_EQ(::getpgid(pid), pid) << "a process group of its own";
  EXPECT_EQ(::getsid(pid), ::getsid(0)) << "the server's session: scheduled within the server's share";

  // Kill ends the whole group, so the sleep dies too and does not run its 60 s.
  child.Kill();
  child.Release();
  EXPECT_TRUE(ProcessGone(pid));
  // Only its parent can reap the grandchild, so here a zombie counts as gone.
  EXPECT_TRUE(ProcessGone(grandchild, /*zombieCounts=*/true));
}

TEST(ProcessTest, ReleaseOfARunningChildReapsItLater) {
  TempDir dir;
  const std::string script = dir / "wait.sh";
  // The script waits on one line of input, so it stays running until its input is closed.
  WriteFile(script, "#!/bin/sh\nread line\n");
  ::chmod(script.c_str(), 0755);
  const std::string environment = Block({});
  PipeEnd input, output;
  ChildProcess child;
  ASSERT_EQ(SpawnProcess(script.c_str(), "", environment.c_str(), input, output, child), 0);
  const pid_t pid = static_cast<pid_t>(child.NativeHandle());
  // Releasing a running child must leave something to reap it once it ends.
  child.Release();  // still running: reaped in the background
  input.Close();    // now it ends
  // ProcessGone turns true only after the child is reaped, so this shows the deferred reap
  // happened.
  EXPECT_TRUE(ProcessGone(pid));
}

// A thread's way out: its thread-local destructor sets the flag.
std::atomic<int> threadsGone{0};
// Each thread that reaches the thread_local below makes one of these, and its destructor runs as
// that thread ends.
struct LeavesAMark {
  ~LeavesAMark() { threadsGone.fetch_add(1); }
};

TEST(ThreadTest, TheEndWaitsUntilStartedThreadsAreGone) {
  threadsGone = 0;
  std::promise<void> release;
  // A shared future lets all three threads wait on the one promise.
  std::shared_future<void> released = release.get_future().share();
  auto body = [](void* wait) {
    // A block-scope thread_local is built when each thread reaches this line, so every thread adds
    // one to threadsGone on exit.
    thread_local LeavesAMark mark;
    (void)mark;
    // The body blocks until release.set_value(), holding the threads alive for the first wait.
    static_cast<std::shared_future<void>*>(wait)->wait();
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(StartDetachedThread(body, &released, 0), 0);
  // Held in their bodies: the wait gives up, and tries again later.
  EXPECT_FALSE(WaitForStartedThreads(50));
  // From here on, the bodies return and the threads end.
  release.set_value();
  // Up to 10 s for the three threads to be fully gone.
  ASSERT_TRUE(WaitForStartedThreads(10000));
  // Not only the bodies: everything of the threads' ends has run.
  EXPECT_EQ(threadsGone.load(), 3);
  // With no started thread left, a zero wait succeeds at once.
  EXPECT_TRUE(WaitForStartedThreads(0));
}

TEST(LibraryTest, MissingLibraryFails) {
  Library library;
  // Both an absolute missing path and a bare missing name fail to load.
  EXPECT_NE(library.Load("/nonexistent/filter.so"), 0);
  EXPECT_NE(library.Load("no_such_filter.so"), 0);
  EXPECT_FALSE(library.IsLoaded());
  // With nothing loaded, Symbol returns nullptr instead of looking anything up.
  EXPECT_EQ(library.Symbol("HttpFilterProc"), nullptr);
}

TEST(FormatTest, TextIsCutAt1023) {
  const std::string long1500(1500, 'y');
  struct Case {
    int line;
    std::size_t size;
    std::size_t textLength;
    int expected;
  };
  const Case cases[] = {
      {__LINE__, 2048, 1500, static_cast<int>(kMaxFormattedText)},
      {__LINE__, 2048, kMaxFormattedText, static_cast<int>(kMaxFormattedText)},
      {__LINE__, 2048, kMaxFormattedText - 1, static_cast<int>(kMaxFormattedText - 1)},
      {__LINE__, 10, 1500, 9},
      {__LINE__, 1, 1500, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Eight '#' past size let a write past the buffer show up at buffer[c.size].
    std::vector<char> buffer(c.size + 8, '#');
    // The result is the count actually written, capped at kMaxFormattedText and at size - 1, not
    // the length the full text would need. With size 10 that is 9; with size 1 only the NUL fits
    // and the result is 0.
    const int written =
        FormatText(buffer.data(), c.size, "%.*s", static_cast<int>(c.textLength), long1500.c_str());
    EXPECT_EQ(written, c.expected);
    // Every case ends in a NUL right after the returned count.
    EXPECT_EQ(std::strlen(buffer.data()), static_cast<std::size_t>(c.expected));
    EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer";
  }
}

TEST(ClockTest, UtcFieldsFromSeconds) {
  struct Case {
    int line;
    std::int64_t seconds;
    int year, month, day, dayOfWeek, hour, minute, second;
  };
  const Case cases[] = {
      {__LINE__, 0, 1970, 1, 1, 4, 0, 0, 0},
      {__LINE__, 951827696, 2000, 2, 29, 2, 12, 34, 56},
      {__LINE__, 4102444799, 2099, 12, 31, 4, 23, 59, 59},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CalendarTime t;
    // UtcFromSeconds splits a seconds count into calendar fields; each case gives the seconds and
    // the fields it must produce.
    ASSERT_TRUE(UtcFromSeconds(c.seconds, t));
    EXPECT_EQ(t.year, c.year);
    EXPECT_EQ(t.month, c.month);
    EXPECT_EQ(t.day, c.day);
    EXPECT_EQ(t.dayOfWeek, c.dayOfWeek);
    EXPECT_EQ(t.hour, c.hour);
    EXPECT_EQ(t.minute, c.minute);
    EXPECT_EQ(t.second, c.second);
    // UTC carries no offset, so the offset field is always 0 here.
    EXPECT_EQ(t.utcOffsetMinutes, 0);
  }
}

TEST(SystemTest, ProgramPathIsTheRunningExecutable) {
  // The argument is not used; the path comes from the running program itself.
  const std::string path = ProgramPath("ignored");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path[0], '/');
  // The last path part must be the name of this test program.
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "platform_test");
  // ENOENT must map to some message text; the wording itself is not checked.
  EXPECT_FALSE(ErrorMessage(ENOENT).empty());
}

// Receives service notifications on a datagram socket of its own.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& name) {
    // A datagram socket receives each notification as one message, which Next returns whole.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name is copied without a final NUL; the length below covers exactly its bytes.
    std::memcpy(address.sun_path, name.data(), name.size());
    // A leading '@' is turned into a NUL byte, which makes the name abstract, with no file behind
    // it.
    if (name[0] == '@') address.sun_path[0] = '\0';
    // The address length is the offset of sun_path plus the name's bytes, so an abstract name has
    // no padding in it.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    // A 5 s time-out makes Next return "<nothing>" instead of blocking when no report comes.
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  }
  ~NotifyListener() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  // Each call returns the next datagram, so the reports can be checked in the order sent.
  std::string Next() {
    char buffer[512];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, got) : std::string("<nothing>");
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceTest, ReportsReachTheNotifySocket) {
  TempDir dir;
  // The pid in the abstract name keeps runs of this test apart.
  const std::string names[] = {dir / "notify", "@halbek-platform-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    NotifyListener listener(name);
    ASSERT_TRUE(listener.bound());
    // The arguments are state, exit code, check point and wait hint in milliseconds. The 3000 ms
    // hint becomes EXTEND_TIMEOUT_USEC=3000000 microseconds.
    EXPECT_EQ(ReportServiceStatus(ServiceState::StartPending, 0, 1, 3000), 0);
    EXPECT_EQ(listener.Next(), "STATUS=Start pending, check point 1\nEXTEND_TIMEOUT_USEC=3000000\n");
    EXPECT_EQ(ReportServiceStatus(ServiceState::Running, 0, 0, 0), 0);
    // Running sends READY=1 ahead of its status text.
    EXPECT_EQ(listener.Next(), "READY=1\nSTATUS=Running\n");
    EXPECT_EQ(ReportServiceStatus(ServiceState::StopPending, 0, 2, 3000), 0);
    EXPECT_EQ(listener.Next(),
              "STOPPING=1\nSTATUS=Stop pending, check point 2\nEXTEND_TIMEOUT_USEC=3000000\n");
    EXPECT_EQ(ReportServiceStatus(ServiceState::StopPending, 0, 3, 0), 0);
    // A zero wait hint leaves out the EXTEND_TIMEOUT_USEC line.
    EXPECT_EQ(listener.Next(), "STOPPING=1\nSTATUS=Stop pending, check point 3\n");
    EXPECT_EQ(ReportServiceStatus(ServiceState::Stopped, 1, 0, 0), 0);
    // The exit code appears only in the status text.
    EXPECT_EQ(listener.Next(), "STATUS=Stopped, exit code 1\n");
  }
  ::setenv("NOTIFY_SOCKET", (dir / "nobody-listens").c_str(), 1);
  // No socket is bound at this path, so the send fails and the call returns nonzero.
  EXPECT_NE(ReportServiceStatus(ServiceState::Running, 0, 0, 0), 0) << "a failed send is an error";
  ::unsetenv("NOTIFY_SOCKET");
}

// Counts stop controls that reach the handler; the service main waits on it.
std::atomic<int> gStops{0};

void StoppingServiceMain() {
  ReportServiceStatus(ServiceState::Running, 0, 0, 0);
  ::kill(::getpid(), SIGTERM);  // blocked everywhere: the dispatcher takes it
  while (gStops.load() == 0) std::this_thread::yield();
  // Stopped is reported only after the handler has seen the stop.
  ReportServiceStatus(ServiceState::Stopped, 0, 0, 0);
}

void CountStops(std::uint32_t control) {
  // Only the stop control is counted; any other control passes without effect.
  if (control == kServiceControlStop) gStops.fetch_add(1);
}

TEST(ServiceTest, DispatcherHandsSignalsToTheHandlerUntilStopped) {
  ::unsetenv("NOTIFY_SOCKET");
  // Without NOTIFY_SOCKET the dispatcher refuses at once. The exact count checked below shows that
  // this call ran neither function.
  EXPECT_EQ(StartServiceDispatcher(StoppingServiceMain, CountStops), kErrorNotUnderServiceManager);

  TempDir dir;
  NotifyListener listener(dir / "notify");
  ASSERT_TRUE(listener.bound());
  // Threads inherit the signal mask, so the blocking must be set before the dispatcher's thread is
  // started.
  PrepareProcessSignals();
  auto dispatcher = std::async(std::launch::async, [] {
    return StartServiceDispatcher(StoppingServiceMain, CountStops);
  });
  // The dispatcher returns only after StoppingServiceMain has returned, within 10 s.
  ASSERT_EQ(dispatcher.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(dispatcher.get(), 0);
  EXPECT_EQ(gStops.load(), 1);
  // Running comes first, then Stopped with exit code 0, in the order the service main sent them.
  EXPECT_EQ(listener.Next(), "READY=1\nSTATUS=Running\n");
  EXPECT_EQ(listener.Next(), "STATUS=Stopped, exit code 0\n");
}

}  // namespace
}  // namespace halbek
