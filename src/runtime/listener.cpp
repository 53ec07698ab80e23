#include "runtime/listener.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "http/connection.h"
#include "platform/console.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "runtime/lifecycle.h"
#include "runtime/pool.h"
#include "runtime/reload.h"
#include "tls/tls.h"

namespace halbek {

namespace {

// A failed accept (out of descriptors or memory) is tried again after a pause
// that doubles from the shortest to the longest; one that succeeds starts the
// pauses over. (A client that gave up before it was taken is passed over.)
inline constexpr std::chrono::milliseconds kAcceptRetryFirst{5};
inline constexpr std::chrono::milliseconds kAcceptRetryLongest{500};
// While accepts keep failing, the message is printed at most once this often.
inline constexpr std::chrono::milliseconds kAcceptMessageInterval{1000};
static_assert(kAcceptRetryFirst <= kAcceptRetryLongest);
// A port that may come free by itself is tried again this often.
inline constexpr std::chrono::milliseconds kPortRetryPause{200};

// How long a listener at start-up tries again a port taken; 0: not at all.
std::atomic<int> portRetryMs{0};

// Spaces out the retries of failed accepts and their messages.
class AcceptRetry {
 public:
  void Succeeded() { pause_ = kAcceptRetryFirst; }

  void Failed(std::string_view message) {
    const auto now = std::chrono::steady_clock::now();
    if (!printedOnce_ || now - lastMessage_ >= kAcceptMessageInterval) {
      ConsoleWrite(message);
      lastMessage_ = now;
      printedOnce_ = true;
    }
    std::this_thread::sleep_for(pause_);
    pause_ = std::min(pause_ * 2, kAcceptRetryLongest);
  }

 private:
  std::chrono::milliseconds pause_ = kAcceptRetryFirst;
  std::chrono::steady_clock::time_point lastMessage_{};
  bool printedOnce_ = false;
};

}  // namespace

int GetHostAddress(char* buffer, int& size) {
  if (size <= 0) return -1;
  if (GetLocalHostName(buffer, static_cast<std::size_t>(size)) != 0) {
    buffer[0] = '\0';
    return -1;
  }
  std::string dotted;
  if (ResolveFirstIPv4(buffer, dotted) != 0) {
    buffer[0] = '\0';
    return -1;
  }
  const int length = static_cast<int>(dotted.size());
  if (length >= size) {  // the host name stays in the buffer
    size = length;
    return -1;
  }
  std::memcpy(buffer, dotted.c_str(), dotted.size() + 1);
  size = length;
  return 0;
}

void RetryPortsInUseAtStart(int forMs) { portRetryMs.store(forMs > 0 ? forMs : 0); }

int StartListening(ServerBlock& block, int retryForMs) {
  if (!TlsReady(block)) return 1;  // its certificate failed, as reported at start-up
  if (!block.socket.CreateTcp(nullptr, EndpointFamily(block.address))) return 1;
  if (block.port == 0) block.port = kDefaultPort;
  int error = block.socket.Bind(block.address, block.port);
  if (error != 0 && retryForMs > 0 && BindErrorMayClearSoon(error)) {
    ConsolePrintf("Port [%d] in use: trying again for up to %d s\r\n", block.port, (retryForMs + 999) / 1000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(retryForMs);
    while (error != 0 && BindErrorMayClearSoon(error) && stopRequested.load() == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kPortRetryPause);
      error = block.socket.Bind(block.address, block.port);
    }
  }
  if (error != 0) {
    ConsolePrintf("Port [%d] in use.\r\n", block.port);
    if (!BindErrorIsPortInUse(error)) {
      ConsolePrintf("bind on HTTPsocket failed: error %d, %s\r\n", error, ErrorMessage(error).c_str());
    }
    block.socket.Close();
    return 1;
  }
  if (block.socket.Listen() != 0) {
    ConsoleWrite("listen on HTTPsocket failed.\r\n");
    block.socket.Close();
    return 1;
  }
  char display[kDisplayAddressSize] = {};
  if (block.address == "*") {
    int size = static_cast<int>(sizeof display);
    GetHostAddress(display, size);  // a failed lookup leaves empty brackets
  } else {
    std::strncpy(display, block.address.c_str(), sizeof display - 1);
  }
  // An IPv6 address comes in its brackets already.
  const bool bracketed = display[0] == '[';
  ConsolePrintf("HTTP Server Started: %s%s%s on port %d\r\n", bracketed ? "" : "[", display, bracketed ? "" : "]",
                block.port);
  if (block.virtualHosts.empty()) {
    // Without a default host only aliases can be served; the rest gets 404.
    ConsolePrintf("Server [%s] on port %d has no VirtualHost\r\n", block.address.c_str(), block.port);
  }
  return 0;
}

void AcceptLoop(ServerBlock& block) {
  AcceptRetry retry;
  std::unique_ptr<Connection> connection;
  // Where the pool has a poller its workers accept, and the socket comes back
  // here only while accepts fail or every worker is held by a peer: it is
  // handed over again after the next accept that succeeds.
  bool poolAccepts = true;
  bool handOver = true;
  // The stop ends every loop; a reload that drops the endpoint ends this one.
  const auto ended = [&block] { return stopRequested.load() != 0 || block.endpointClosing.load(); };
  while (!ended()) {
    if (handOver) {
      const int given = AcceptInPool(block);
      if (given == kListenerStopped) return;
      poolAccepts = given != kListenerKept;
      handOver = false;
      continue;
    }
    // The record is ready before a client arrives.
    if (!connection) connection.reset(new (std::nothrow) Connection);
    if (!connection) {
      retry.Failed("HeapAlloc error\r\n");
      continue;
    }
    std::uint32_t peerPort = 0;
    if (block.socket.Accept(connection->socket, connection->remoteAddress, peerPort) != 0) {
      // Only the stop sweep ends the loop; any other failure passes.
      if (ended()) return;
      retry.Failed("accept on HTTPsocket failed.\r\n");
      continue;
    }
    retry.Succeeded();
    handOver = poolAccepts;
    connection->remotePort = peerPort;
    if (!AdoptConnection(*connection, &block)) {
      connection.reset();  // the endpoint is closing: closed unanswered
      continue;
    }
    Connection* queued = connection.release();
    if (EnqueueConnection(queued) == 0) {
      ConsoleWrite("Queue is full\r\n");
      queued->socket.ShutdownSend();
      delete queued;  // closes the socket
    }
  }
}

int OpenBlockLog(ServerBlock& block) {
  if (block.logFile.OpenAppend(block.serverLog.c_str()) == 0) return 0;
  // Nobody would ever answer clients queued in the backlog.
  block.socket.Close();
  ConsoleWrite("Can't open log file\r\n");
  return 1;
}

void ListenerThread(ServerBlock& block, const std::function<void()>& endpointTried) {
  // The block is complete, log and all, when the start-up goes on.
  const bool serving = StartListening(block, portRetryMs.load()) == 0 && OpenBlockLog(block) == 0;
  endpointTried();
  if (!serving) return;
  AcceptLoop(block);
  // The log file stays open: workers still finishing a request write to it
  // until the process ends.
  block.socket.Close();
}

}  // namespace halbek
