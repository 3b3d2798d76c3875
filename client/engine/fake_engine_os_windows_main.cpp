#include <winsock2.h>
#include <ws2tcpip.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "client/engine/fake_engine_os.h"

namespace tervik::engine::fake {

int ListenLoopback(int port, int backlog, bool reuse, bool* inUse) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return -1;
  // Windows' SO_REUSEADDR would let two listeners share a port; exclusive use is the default wanted.
  (void)reuse;
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, backlog) != 0) {
    // The error is read before closesocket, which could overwrite it.
    int e = ::WSAGetLastError();
    // WSAEACCES counts as taken too, since bind can report it when another socket holds the port
    // exclusively.
    if (inUse) *inUse = e == WSAEADDRINUSE || e == WSAEACCES;
    ::closesocket(s);
    return -1;
  }
  return static_cast<int>(s);
}

int AcceptAny(const std::vector<int>& fds, int ms, int* from) {
  std::vector<WSAPOLLFD> p;
  for (int fd : fds) p.push_back({static_cast<SOCKET>(fd), POLLRDNORM, 0});
  // WSAPoll rejects an empty array at once, so a caller in a loop would spin; sleeping keeps the
  // promised wait.
  if (p.empty()) {
    ::Sleep(ms < 0 ? INFINITE : DWORD(ms));
    return -1;
  }
  if (::WSAPoll(p.data(), ULONG(p.size()), ms) <= 0) return -1;
  for (auto& x : p) {
    if (!(x.revents & POLLRDNORM)) continue;
    SOCKET c = ::accept(x.fd, nullptr, nullptr);
    if (c == INVALID_SOCKET) continue;
    *from = static_cast<int>(x.fd);
    return static_cast<int>(c);
  }
  return -1;
}

int64_t ReadSome(int s, void* buf, size_t n) {
  // Winsock sockets are not C runtime descriptors, so recv stands where Linux uses read. It gives
  // 0 at the end and -1 on failure.
  return ::recv(static_cast<SOCKET>(s), static_cast<char*>(buf), int(n), 0);
}

int64_t WriteSome(int s, const void* buf, size_t n) {
  return ::send(static_cast<SOCKET>(s), static_cast<const char*>(buf), int(n), 0);
}

void CloseSocket(int s) { ::closesocket(static_cast<SOCKET>(s)); }

std::string AddressText(const unsigned char* b, size_t len) {
  char text[64];
  const char* t = ::inet_ntop(len == 4 ? AF_INET : AF_INET6, b, text, sizeof text);
  return t ? t : "";
}

// A Windows process cannot refuse TerminateProcess; the service's stop is that call.
void IgnoreTermination() {}

void SleepForever() {
  for (;;) ::Sleep(INFINITE);
}

void SleepMs(int ms) { ::Sleep(DWORD(ms)); }

// Binary mode keeps line endings in the configuration as sent and stops a Ctrl-Z byte from ending
// the input early.
void StartUp() {
  WSADATA d;
  ::WSAStartup(MAKEWORD(2, 2), &d);
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
}

}  // namespace tervik::engine::fake
