// Loopback sockets for dialling the engine's inbounds, with the caller's context in every wait.
// Winsock: the waits are WSAPoll in short slices that look at the context between them (WSAPoll
// waits on sockets only, so there is no wake-up descriptor to add).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "client/engine/socket.h"
#include "client/net/iowait.h"
#include "client/net/ip.h"
#include "client/net/win.h"

namespace tervik::engine {

namespace {

// Provides loopback connections over Winsock with waits bounded by the caller's context.
// Operations run on non-blocking sockets and fall into WaitSock only on WSAEWOULDBLOCK, then retry
// the same call. WaitSock polls for at most this many milliseconds at a time, so a cancellation is
// noticed about one slice late at worst. FreePort and ConnectLoopback start Winsock before
// creating a socket; the other operations rely on a connection that already exists.
constexpr int kSliceMs = 50;

Error SockError(std::string_view what, int e) {
  return Error::New(fmt::format("{}: {}", what, net::win::ErrorText(DWORD(e))));
}

// Callers check for a negative descriptor before converting, since -1 would turn into
// INVALID_SOCKET.
SOCKET sockOf(int fd) { return static_cast<SOCKET>(fd); }

// Waits until s is ready for `events`, the context ends, or the context's deadline passes.
Error WaitSock(const Context& ctx, SOCKET s, SHORT events) {
  for (;;) {
    if (ctx.done()) return ctx.err();
    int ms = kSliceMs;
    Duration left = ctx.remaining();
    if (left != Duration::max()) {
      // The lower bound matters when the deadline passes after the check above: a negative timeout
      // would make WSAPoll wait without limit. With 2.3 ms left this gives 4, with 200 ms left it
      // gives 50.
      ms = int(std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count() + 1, 1, kSliceMs));
    }
    WSAPOLLFD p{s, events, 0};
    int rc = ::WSAPoll(&p, 1, ms);
    if (rc < 0) return SockError("poll", ::WSAGetLastError());
    // An error or hang-up also counts as ready and is left for the caller's next call to report. A
    // timeout falls through to the context check.
    if (rc > 0 && p.revents) return Error();
  }
}

}  // namespace

// Ports given out lately are skipped (RecentPorts).
Result<int> FreePort() {
  if (!net::StartSockets()) return Error::New("сокеты Windows недоступны");
  // One list for all callers in the process, so concurrent calls see each other's ports.
  static RecentPorts recent;
  for (int attempt = 0;; ++attempt) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return SockError("socket", ::WSAGetLastError());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // Read before closesocket, which may replace the thread's last error.
      int e = ::WSAGetLastError();
      ::closesocket(s);
      return SockError("bind", e);
    }
    ::closesocket(s);
    int port = ntohs(a.sin_port);
    if (!recent.take(port, attempt)) continue;
    return port;
  }
}

Error SendAll(const Context& ctx, const Conn& c, std::string_view data) {
  if (c.fd() < 0) return Error::New("соединение закрыто");
  const SOCKET s = sockOf(c.fd());
  size_t off = 0;
  while (off < data.size()) {
    // Winsock takes the length as an int, so large data goes out in pieces of at most 1 MiB; 3 MiB
    // needs at least three sends. Empty data never enters the loop and succeeds at once.
    int piece = int(std::min<size_t>(data.size() - off, 1 << 20));
    int n = ::send(s, data.data() + off, piece, 0);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    int e = ::WSAGetLastError();
    if (n < 0 && e == WSAEWOULDBLOCK) {
      if (Error w = WaitSock(ctx, s, POLLWRNORM); !w.ok()) return w;
      continue;
    }
    return SockError("запись", e);
  }
  return Error();
}

Error RecvExact(const Context& ctx, const Conn& c, unsigned char* buf, size_t len) {
  if (c.fd() < 0) return Error::New("соединение закрыто");
  const SOCKET s = sockOf(c.fd());
  size_t off = 0;
  while (off < len) {
    // The piece is never zero inside the loop, so a result of 0 can only mean that the peer
    // closed, even if part of the buffer is already filled.
    int piece = int(std::min<size_t>(len - off, 1 << 20));
    int n = ::recv(s, reinterpret_cast<char*>(buf + off), piece, 0);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return Error::New("SOCKS-вход ядра закрыл соединение");
    int e = ::WSAGetLastError();
    if (e == WSAEWOULDBLOCK) {
      if (Error w = WaitSock(ctx, s, POLLRDNORM); !w.ok()) return w;
      continue;
    }
    return SockError("чтение", e);
  }
  return Error();
}

// A non-blocking TCP connection to 127.0.0.1:port, connected under ctx.
Result<Conn> ConnectLoopback(const Context& ctx, int port) {
  if (!net::StartSockets()) return Error::New("сокеты Windows недоступны");
  // The handle is marked as not inheritable, so a child process started meanwhile does not hold
  // the connection open.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return SockError("socket", ::WSAGetLastError());
  Conn c(static_cast<int>(s));
  u_long nonBlocking = 1;
  // Must come before connect, which would otherwise block without looking at the context. The same
  // mode lets later sends and receives return WSAEWOULDBLOCK and reach WaitSock.
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return SockError("socket", ::WSAGetLastError());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = ::WSAGetLastError();
    // Winsock reports a connection still in progress as WSAEWOULDBLOCK; any other code is a final
    // failure.
    if (e != WSAEWOULDBLOCK) return SockError("подключение к ядру", e);
    // A refused connection shows as an error event, which also ends the wait.
    if (Error w = WaitSock(ctx, s, POLLWRNORM); !w.ok()) return w;
    // The end of the wait does not say whether the connection succeeded; the pending socket error
    // does, with 0 meaning connected.
    int soErr = 0;
    int len = sizeof soErr;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
    if (soErr != 0) return SockError("подключение к ядру", soErr);
  }
  // Turns off Nagle's algorithm so small writes are not held back. The result is ignored because
  // the connection works without it.
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return c;
}

std::string IPBytes(const std::string& host) {
  unsigned char b[16];
  // The buffer fits the longer IPv6 form, and n decides how much of it is returned, so an IPv4
  // literal yields 4 bytes.
  int n = net::IPLiteralBytes(host, b);
  return std::string(reinterpret_cast<const char*>(b), size_t(n));
}

// ---- Conn ----

Error Conn::WriteAll(const Context& ctx, std::string_view data) const { return SendAll(ctx, *this, data); }

Result<std::string> Conn::Read(const Context& ctx, size_t max) const {
  if (!fd_.valid()) return Error::New("соединение закрыто");
  const SOCKET s = sockOf(fd_.get());
  // Limits the request to between 1 byte and 1 MiB: a max of 5 MiB reads at most 1 MiB per call,
  // and a max of 0 still reads one byte, which keeps an empty result as the sign of a closed peer.
  std::string buf(std::max<size_t>(std::min<size_t>(max, 1 << 20), 1), '\0');
  for (;;) {
    int n = ::recv(s, buf.data(), int(buf.size()), 0);
    // Returns whatever has arrived, often less than max, so a caller needing a fixed amount uses
    // RecvExact.
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    int e = ::WSAGetLastError();
    if (e == WSAEWOULDBLOCK) {
      if (Error w = WaitSock(ctx, s, POLLRDNORM); !w.ok()) return w;
      continue;
    }
    return SockError("чтение", e);
  }
}

}  // namespace tervik::engine
