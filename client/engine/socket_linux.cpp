// Loopback sockets for dialling the engine's inbounds, with the caller's context in every wait.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "client/engine/socket.h"

namespace tervik::engine {

namespace {

// Opens and drives loopback TCP connections whose waits end when the caller's context does.
// ConnectLoopback makes a non-blocking socket, and the send and receive loops then try the system
// call first and call WaitFd only when the kernel reports it would block. Because of that order,
// an ended context is noticed only when a call has to wait. FreePort stands apart: it asks the
// kernel for a port and filters the answer through a list shared by the whole process.
Error SysError(std::string_view what, int e) { return Error::New(fmt::format("{}: {}", what, strerror(e))); }

// Waits until fd is ready for `events`, the context ends, or the context's deadline passes.
Error WaitFd(const Context& ctx, int fd, short events) {
  if (ctx.done()) return ctx.err();
  // The callback below signals through this eventfd. Its counter stays readable after the write,
  // so a cancellation landing just before poll still wakes it.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return SysError("eventfd", errno);
  Error result;
  {
    net::OnDone od(ctx, [wake] {
      uint64_t one = 1;
      (void)!write(wake, &one, sizeof one);
    });
    for (;;) {
      // Checked again after the callback is registered, since the context may have ended in
      // between.
      if (ctx.done()) {
        result = ctx.err();
        break;
      }
      pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
      Duration left = ctx.remaining();
      int ms = -1;
      if (left != Duration::max()) {
        // Rounded up and given one extra millisecond so poll does not wake just short of the
        // deadline: 2.3 ms left becomes 3, then 4. The cap of a minute keeps the value within an
        // int, and a longer wait simply goes round again.
        ms =
            static_cast<int>(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count() + 1, 60'000));
      }
      int rc = poll(fds, 2, ms);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) {
        result = SysError("poll", errno);
        break;
      }
      // Error and hang-up events count as ready too; the caller's next socket call learns what
      // happened.
      if (fds[0].revents) break;
      // Woken or timed out: the loop head reports the context's end, or waits again.
    }
  }
  ::close(wake);
  return result;
}

}  // namespace

// Ports given out lately are skipped (RecentPorts).
Result<int> FreePort() {
  static RecentPorts recent;
  // Attempts 0 to 49 turn down a recently given port; attempt 50 accepts whatever comes, so the
  // loop ends.
  for (int attempt = 0;; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SysError("socket", errno);
    sockaddr_in a{};
    // The port stays zero, which makes bind choose a free one; getsockname then reads it back.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return SysError("bind", e);
    }
    ::close(fd);
    int port = ntohs(a.sin_port);
    if (!recent.take(port, attempt)) continue;
    return port;
  }
}

Error SendAll(const Context& ctx, const Conn& c, std::string_view data) {
  const int fd = c.fd();
  if (fd < 0) return Error::New("соединение закрыто");
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. A short send only advances off; after a failure, part of the data may
    // already be out.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error e = WaitFd(ctx, fd, POLLOUT); !e.ok()) return e;
      continue;
    }
    return SysError("запись", errno);
  }
  return Error();
}

Error RecvExact(const Context& ctx, const Conn& c, unsigned char* buf, size_t len) {
  const int fd = c.fd();
  if (fd < 0) return Error::New("соединение закрыто");
  size_t off = 0;
  while (off < len) {
    // Asks for no more than is missing, so bytes after the wanted len stay queued for the next
    // read.
    ssize_t n = recv(fd, buf + off, len - off, 0);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return Error::New("SOCKS-вход ядра закрыл соединение");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error e = WaitFd(ctx, fd, POLLIN); !e.ok()) return e;
      continue;
    }
    return SysError("чтение", errno);
  }
  return Error();
}

// A non-blocking TCP connection to 127.0.0.1:port, connected under ctx.
Result<Conn> ConnectLoopback(const Context& ctx, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SysError("socket", errno);
  Conn c(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // A non-blocking connect normally reports EINPROGRESS; the socket turns writable once the
    // attempt has succeeded or failed, and SO_ERROR tells which.
    if (errno != EINPROGRESS) return SysError("подключение к ядру", errno);
    if (Error e = WaitFd(ctx, fd, POLLOUT); !e.ok()) return e;
    int soErr = 0;
    socklen_t len = sizeof soErr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return SysError("подключение к ядру", soErr);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return c;
}

std::string IPBytes(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return std::string(reinterpret_cast<const char*>(&v4), 4);
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::string(reinterpret_cast<const char*>(&v6), 16);
  return "";
}

// ---- Conn ----

Error Conn::WriteAll(const Context& ctx, std::string_view data) const { return SendAll(ctx, *this, data); }

Result<std::string> Conn::Read(const Context& ctx, size_t max) const {
  if (!fd_.valid()) return Error::New("соединение закрыто");
  // At least one byte is requested even for a max of 0, so an empty result means the peer closed.
  std::string buf(std::max<size_t>(max, 1), '\0');
  for (;;) {
    ssize_t n = recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error e = WaitFd(ctx, fd_.get(), POLLIN); !e.ok()) return e;
      continue;
    }
    return SysError("чтение", errno);
  }
}

}  // namespace tervik::engine
