// The local socket over AF_UNIX stream sockets.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "client/ipc/frame.h"
#include "client/ipc/pipe.h"
#include "client/net/task.h"
#include "client/net/text.h"

namespace tervik::ipc {
namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int e) { return std::strerror(e); }

// Closes a descriptor on every path.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(a.sun_path)) {
    return Error::New(fmt::format("путь сокета слишком длинный или пустой: {}", net::Quote(path)));
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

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
ReadEnd readValue(int fd, size_t cap, std::optional<Clock::time_point> until, int wake, std::string& out,
                  int& err) {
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

class UnixListener final : public Listener {
 public:
  UnixListener(int fd, int wake, std::string path, dev_t dev, ino_t ino)
      : fd_(fd), wake_(wake), path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~UnixListener() override {
    Close();
    closeSocket();
    ::close(wake_);
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // Remove the file only while it is still ours: a newer server may have replaced it.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  }
  const std::string& path() const override { return path_; }

  int fd() const { return fd_.load(); }
  int wake() const { return wake_; }
  bool closed() const { return closed_.load(); }

  // Called by Serve when it stops accepting, never while it polls the socket. Clients still waiting
  // in the backlog then get a reset at once instead of waiting for an answer that never comes, and
  // later ones are refused (the "no service" error) rather than queued.
  void closeSocket() {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

 private:
  std::atomic<int> fd_;
  int wake_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  std::atomic<bool> closed_{false};
};

// Counts the connection tasks of one Serve; shared with the detached tasks so it outlives Serve.
struct Tasks {
  std::mutex mu;
  std::condition_variable cv;
  size_t active = 0;
};

void handleConnection(int cfd, Clock::time_point accepted, const Handler& handler, const ServeOptions& opts) {
  Fd conn(cfd);
  const auto until = accepted + opts.deadline;
  std::string text;
  int err = 0;
  if (readValue(cfd, opts.maxRequest, until, -1, text, err) != ReadEnd::Value) return;
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  Request req = RequestFromJson(j);

  Response resp;
  bool ok = net::GuardWith("сбой в команде {}: {}\n{}", net::Quote(req.Op), [&] { resp = handler(req); });
  if (!ok) {
    resp = Response{};
    resp.Error = kInternalError;
  }
  std::string out = core::Dump(ToJson(resp));
  out.push_back('\n');
  // A handler that outlived the connection's deadline gets no answer out; the client sees the failure.
  if (Clock::now() >= until) return;
  (void)writeAll(cfd, out, until, -1);  // the peer gone or the deadline passed: nothing to do
  // Leave the peer a clean end of stream even when it sent more than the one request.
  ::shutdown(cfd, SHUT_WR);
}

}  // namespace

const Error& ErrNoService() {
  static const Error e = Error::New(kNoService);
  return e;
}

bool DefaultPeerAllowed(uid_t uid) {
  if (uid == 0) return true;
  if (uid < 1000) return false;  // system accounts
  // 60000..65535 holds distribution-reserved and systemd's dynamic service accounts and nobody; only
  // systemd-homed people live there. Directory accounts (LDAP, AD through sssd) lie above 65535.
  if (uid < 60000) return true;
  if (uid <= 65535) return uid >= 60001 && uid <= 60513;
  return uid != uid_t(-1) && uid != uid_t(-2);  // -1 and -2 stand for "no such user"
}

Result<std::shared_ptr<Listener>> Listen(const std::string& path) {
  auto addr = address(path);
  if (!addr) return addr.error();

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Error::New(fmt::format("{} существует и не является сокетом", path));
    }
    // Non-blocking: a live server whose backlog is full answers EAGAIN instead of holding us up.
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (probe.fd < 0) return Error::New(fmt::format("сокет: {}", errnoText(errno)));
    int e = ::connect(probe.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) == 0 ? 0 : errno;
    if (e == 0 || e == EAGAIN) return Error::New(fmt::format("на {} уже отвечает другая служба", path));
    if (e != ECONNREFUSED) return Error::New(fmt::format("проверка {}: {}", path, errnoText(e)));
    // Nobody listens: the file was left by a server that died.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Error::New(fmt::format("удаление старого сокета {}: {}", path, errnoText(errno)));
    }
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(fmt::format("сокет: {}", errnoText(errno)));
  Fd guard(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    return Error::New(fmt::format("привязка к {}: {}", path, errnoText(errno)));
  }
  // Everyone may connect; the peer check after accept decides who is answered.
  if (::chmod(path.c_str(), 0666) != 0 || ::lstat(path.c_str(), &st) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return Error::New(fmt::format("открытие {}: {}", path, errnoText(e)));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::unlink(path.c_str());
    return Error::New(fmt::format("eventfd: {}", errnoText(e)));
  }
  guard.fd = -1;
  return std::shared_ptr<Listener>(std::make_shared<UnixListener>(fd, wake, path, st.st_dev, st.st_ino));
}

Error Serve(Listener& l, const Handler& handler, const Context& ctx, const ServeOptions& opts) {
  auto* ul = dynamic_cast<UnixListener*>(&l);
  if (ul == nullptr) return Error::New("чужой тип слушателя");
  net::OnDone stop(ctx, [ul] { ul->Close(); });

  auto tasks = std::make_shared<Tasks>();
  const size_t limit = opts.maxConnections == 0 ? 1 : opts.maxConnections;
  Error result;
  for (;;) {
    {
      // Beyond the limit, new connections wait in the backlog instead of getting a thread each.
      std::unique_lock lk(tasks->mu);
      while (tasks->active >= limit && !ul->closed()) tasks->cv.wait_for(lk, std::chrono::milliseconds(50));
    }
    if (ul->closed()) break;
    if (ul->fd() < 0) {
      result = Error::New("сокет службы уже закрыт");  // an earlier Serve ended on an error
      break;
    }
    int w = waitFor(ul->fd(), POLLIN, std::nullopt, ul->wake());
    if (w == ECANCELED || ul->closed()) break;
    if (w != 0) {
      result = Error::New(fmt::format("ожидание соединения: {}", errnoText(w)));
      break;
    }
    int cfd = ::accept4(ul->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    auto accepted = Clock::now();
    if (cfd < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory for a moment: retry rather than lose the socket for good.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (ul->closed()) break;
      result = Error::New(fmt::format("приём соединения: {}", errnoText(e)));
      break;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !opts.allowPeer ||
        !opts.allowPeer(cred.uid)) {
      ::close(cfd);
      continue;
    }
    {
      std::lock_guard lk(tasks->mu);
      ++tasks->active;
    }
    try {
      std::thread([cfd, accepted, handler, opts, tasks] {
        try {
          handleConnection(cfd, accepted, handler, opts);
        } catch (...) {
          // Only the handler may throw, and it is guarded; nothing else here should.
        }
        std::lock_guard lk(tasks->mu);
        --tasks->active;
        tasks->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: drop this connection, keep serving.
      ::close(cfd);
      std::lock_guard lk(tasks->mu);
      --tasks->active;
    }
  }
  ul->closeSocket();
  std::unique_lock lk(tasks->mu);
  tasks->cv.wait(lk, [&] { return tasks->active == 0; });
  return result;
}

Result<Response> Call(const Context& ctx, const Request& req, const std::string& path) {
  auto addr = address(path);
  if (!addr) return ErrNoService();

  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd < 0) return ErrNoService();
  {
    // The connect limit: 3 seconds, or the caller's deadline when that comes first. Kept as a plain
    // time rather than a child context so a call costs no timer.
    auto limit = Clock::now() + std::chrono::seconds(3);
    if (auto d = ctx.deadline(); d && *d < limit) limit = *d;
    for (;;) {
      if (ctx.done() || Clock::now() >= limit) return ErrNoService();
      if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) == 0) break;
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

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) return Error::New(fmt::format("eventfd: {}", errnoText(errno)));
  int wfd = wake.fd;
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
  if (int e = writeAll(sock.fd, out, until, wfd); e != 0) {
    if (auto ce = ctxError(e); !ce.ok()) return ce;
    return Error::New(fmt::format("отправка запроса службе: {}", errnoText(e)));
  }

  std::string text;
  int err = 0;
  switch (readValue(sock.fd, kMaxResponse, until, wfd, text, err)) {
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
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::New("ответ службы не является JSON");
  return ResponseFromJson(j);
}

}  // namespace tervik::ipc
