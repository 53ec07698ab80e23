// A FastCGI responder for the Windows tests of FastCGISpawn, started as
// "fcgiprobe.exe -b 127.0.0.1:PORT": it says where it listens on its
// standard output, then serves one connection at a time, answering every
// request with "responder PID" (its process id), and keeps the connection
// when the request asks it to.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr unsigned char kBeginRequest = 1;
constexpr unsigned char kEndRequest = 3;
constexpr unsigned char kStdin = 5;
constexpr unsigned char kStdout = 6;

bool ReadExactly(SOCKET s, char* buffer, int size) {
  while (size > 0) {
    const int got = ::recv(s, buffer, size, 0);
    if (got <= 0) return false;
    buffer += got;
    size -= got;
  }
  return true;
}

bool SendAll(SOCKET s, const std::string& data) {
  for (std::size_t at = 0; at < data.size();) {
    const int sent = ::send(s, data.data() + at, static_cast<int>(data.size() - at), 0);
    if (sent <= 0) return false;
    at += static_cast<std::size_t>(sent);
  }
  return true;
}

void AppendRecord(std::string& out, unsigned char type, const std::string& content) {
  const std::size_t padding = (8 - content.size() % 8) % 8;
  const char header[8] = {1, static_cast<char>(type), 0, 1, static_cast<char>(content.size() >> 8),
                          static_cast<char>(content.size() & 0xFF), static_cast<char>(padding), 0};
  out.append(header, sizeof header);
  out.append(content);
  out.append(padding, '\0');
}

// Serves the requests that come on one connection, until it ends.
void Serve(SOCKET s) {
  for (;;) {
    bool keep = false;
    for (;;) {  // the request's records, up to the end of its input
      char header[8];
      if (!ReadExactly(s, header, sizeof header)) return;
      const int length = (static_cast<unsigned char>(header[4]) << 8) | static_cast<unsigned char>(header[5]);
      std::string content(static_cast<std::size_t>(length + static_cast<unsigned char>(header[6])), '\0');
      if (!content.empty() && !ReadExactly(s, content.data(), static_cast<int>(content.size()))) return;
      if (header[1] == kBeginRequest && length >= 3) keep = (content[2] & 1) != 0;
      if (header[1] == kStdin && length == 0) break;
    }
    std::string out;
    AppendRecord(out, kStdout, "Content-Type: text/plain\r\n\r\nresponder " + std::to_string(::GetCurrentProcessId()));
    AppendRecord(out, kStdout, "");
    AppendRecord(out, kEndRequest, std::string(8, '\0'));
    if (!SendAll(s, out) || !keep) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* address = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-b") == 0) address = argv[i + 1];
  }
  const char* colon = address != nullptr ? std::strrchr(address, ':') : nullptr;
  if (colon == nullptr) {
    std::fprintf(stderr, "usage: fcgiprobe -b host:port\n");
    return 2;
  }
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = ::htons(static_cast<u_short>(std::atoi(colon + 1)));
  where.sin_addr.s_addr = ::inet_addr(std::string(address, colon).c_str());
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET || ::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    std::printf("cannot listen at %s: %d\n", address, ::WSAGetLastError());
    return 1;
  }
  std::printf("listening at %s\n", address);
  std::fflush(stdout);
  for (;;) {
    const SOCKET s = ::accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) continue;
    Serve(s);
    ::closesocket(s);
  }
}
