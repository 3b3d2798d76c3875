// The client's side of the local socket: one request out, one answer back.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "client/ipc/frame.h"
#include "client/ipc/pipe.h"
#include "client/ipc/socket_linux.h"
#include "client/net/fd.h"
#include "client/net/task.h"

namespace tervik::ipc {

namespace {

using detail::Clock;
using detail::errnoText;

// Waits for fd to become ready for `events`, until `until` or until wake (an eventfd, -1 for none)
// fires. Returns 0 when ready, ETIMEDOUT, ECANCELED (woken) or an errno.
int waitFor(int fd, short events, std::optional<Clock::time_point> until, int wake) {
  for (;;) {
    int ms = -1;
    if (until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) return ETIMEDOUT;
      ms = left > INT32_MAX ? INT32_MAX : int(left) + 1;
    }
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, wake >= 0 ? 2 : 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (wake >= 0 && (p[1].revents & POLLIN)) return ECANCELED;
    if (n > 0 && p[0].revents) return 0;
  }
}

enum class ReadEnd { Value, Closed, TooBig, Invalid, TimedOut, Canceled, Failed };

// Reads through a 4096-byte buffer until the first complete JSON value; bytes after it stay unread.
ReadEnd readValue(int fd, size_t cap, std::optional<Clock::time_point> until, int wake, std::string& out, int& err) {
  FrameScanner scan(cap);
  char buf[4096];
  for (;;) {
    int w = waitFor(fd, POLLIN, until, wake);
    if (w == ETIMEDOUT) return ReadEnd::TimedOut;
    if (w == ECANCELED) return ReadEnd::Canceled;
    if (w != 0) {
      err = w;
      return ReadEnd::Failed;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      err = errno;
      return ReadEnd::Failed;
    }
    if (n == 0) return ReadEnd::Closed;
    switch (scan.feed(std::string_view(buf, size_t(n)))) {
      case FrameScanner::More:
        continue;
      case FrameScanner::Done:
        out = scan.take();
        return ReadEnd::Value;
      case FrameScanner::TooBig:
        return ReadEnd::TooBig;
      case FrameScanner::Invalid:
        return ReadEnd::Invalid;
    }
  }
}

// Writes all of data; 0 or an errno (ETIMEDOUT, ECANCELED when woken).
int writeAll(int fd, std::string_view data, std::optional<Clock::time_point> until, int wake) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      int w = waitFor(fd, POLLOUT, until, wake);
      if (w != 0) return w;
      continue;
    }
    data.remove_prefix(size_t(n));
  }
  return 0;
}

}  // namespace

Result<Response> Call(const Context& ctx, const Request& req, const std::string& path) {
  auto addr = detail::address(path);
  if (!addr) return ErrNoService();

  net::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return ErrNoService();
  {
    // The connect limit: 3 seconds, or the caller's deadline when that comes first. Kept as a plain
    // time rather than a child context so a call costs no timer.
    auto limit = Clock::now() + std::chrono::seconds(3);
    if (auto d = ctx.deadline(); d && *d < limit) limit = *d;
    for (;;) {
      if (ctx.done() || Clock::now() >= limit) return ErrNoService();
      if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) == 0) break;
      if (errno == EINTR) continue;
      // A full backlog: the server is busy, wait for a free place within the limit.
      if (errno == EAGAIN) {
        auto pause = std::min<Clock::duration>(std::chrono::milliseconds(20), limit - Clock::now());
        if (pause > Clock::duration::zero() && !ctx.sleep(pause)) return ErrNoService();
        continue;
      }
      return ErrNoService();
    }
  }

  net::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Error::New(fmt::format("eventfd: {}", errnoText(errno)));
  int wfd = wake.get();
  net::OnDone onDone(ctx, [wfd] {
    uint64_t one = 1;
    (void)!::write(wfd, &one, sizeof one);
  });
  auto until = ctx.deadline();
  auto ctxError = [&](int e) -> Error {
    if (e == ETIMEDOUT) return net::ErrDeadline();
    if (e == ECANCELED) return !ctx.err().ok() ? ctx.err() : net::ErrCanceled();
    return Error();
  };

  std::string out = core::Dump(ToJson(req));
  out.push_back('\n');
  if (int e = writeAll(sock.get(), out, until, wfd); e != 0) {
    if (auto ce = ctxError(e); !ce.ok()) return ce;
    return Error::New(fmt::format("отправка запроса службе: {}", errnoText(e)));
  }

  std::string text;
  int err = 0;
  switch (readValue(sock.get(), kMaxResponse, until, wfd, text, err)) {
    case ReadEnd::Value:
      break;
    case ReadEnd::Closed:
      return Error::New("служба закрыла соединение без ответа");
    case ReadEnd::TooBig:
      return Error::New("ответ службы слишком велик");
    case ReadEnd::Invalid:
      return Error::New("ответ службы не является JSON");
    case ReadEnd::TimedOut:
      return net::ErrDeadline();
    case ReadEnd::Canceled:
      return ctxError(ECANCELED);
    case ReadEnd::Failed:
      return Error::New(fmt::format("чтение ответа службы: {}", errnoText(err)));
  }
  std::optional<Response> resp = ParseResponse(text);
  if (!resp) return Error::New("ответ службы не является JSON");
  return std::move(*resp);
}

}  // namespace tervik::ipc
