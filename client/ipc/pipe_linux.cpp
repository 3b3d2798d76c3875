// The local socket over AF_UNIX stream sockets: the listener and Serve. The client's call is in
// call_linux.cpp, the serving threads in loop_linux.cpp, a request's run in job_linux.cpp and
// the peers' share of places in share.h.
#include <errno.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "client/ipc/loop_linux.h"
#include "client/ipc/pipe.h"
#include "client/ipc/socket_linux.h"
#include "client/net/fd.h"
#include "client/net/task.h"

namespace tervik::ipc {

using detail::errnoText;

static_assert(std::is_same_v<PeerId, uid_t>);

const char kSocketPath[] = "/run/tervik.sock";

struct Listener::Native {
  net::Fd fd;
  net::Fd wake;
  dev_t dev;
  ino_t ino;
};

const Error& ErrNoService() {
  static const Error e = Error::New(kNoService);
  return e;
}

bool DefaultPeerAllowed(PeerId uid) {
  if (uid == 0) return true;
  if (uid < 1000) return false;  // system accounts
  // 60000..65535 holds distribution-reserved and systemd's dynamic service accounts and nobody; only
  // systemd-homed people live there. Directory accounts (LDAP, AD through sssd) lie above 65535.
  if (uid < 60000) return true;
  if (uid <= 65535) return uid >= 60001 && uid <= 60513;
  return uid != uid_t(-1) && uid != uid_t(-2);  // -1 and -2 stand for "no such user"
}

Result<std::shared_ptr<Listener>> Listen(const std::string& path) {
  auto addr = detail::address(path);
  if (!addr) return addr.error();

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Error::New(fmt::format("{} существует и не является сокетом", path));
    }
    // Non-blocking: a live server whose backlog is full answers EAGAIN instead of holding us up.
    net::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.valid()) return Error::New(fmt::format("сокет: {}", errnoText(errno)));
    int e = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) == 0 ? 0 : errno;
    if (e == 0 || e == EAGAIN) return Error::New(fmt::format("на {} уже отвечает другая служба", path));
    if (e != ECONNREFUSED) return Error::New(fmt::format("проверка {}: {}", path, errnoText(e)));
    // Nobody listens: the file was left by a server that died.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Error::New(fmt::format("удаление старого сокета {}: {}", path, errnoText(errno)));
    }
  }

  // Non-blocking: the one serving thread must never sit in accept.
  net::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Error::New(fmt::format("сокет: {}", errnoText(errno)));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    return Error::New(fmt::format("привязка к {}: {}", path, errnoText(errno)));
  }
  // Everyone may connect; the peer check after accept decides who is answered.
  if (::chmod(path.c_str(), 0666) != 0 || ::lstat(path.c_str(), &st) != 0 || ::listen(fd.get(), 512) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return Error::New(fmt::format("открытие {}: {}", path, errnoText(e)));
  }
  net::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    int e = errno;
    ::unlink(path.c_str());
    return Error::New(fmt::format("eventfd: {}", errnoText(e)));
  }
  return std::shared_ptr<Listener>(new Listener(
      std::make_unique<Listener::Native>(Listener::Native{std::move(fd), std::move(wake), st.st_dev, st.st_ino}),
      path));
}

Listener::Listener(std::unique_ptr<Native> native, std::string path)
    : native_(std::move(native)), path_(std::move(path)) {}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(native_->wake.get(), &one, sizeof one);
  // Remove the file only while it is still ours: a newer server may have replaced it.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == native_->dev && st.st_ino == native_->ino)
    ::unlink(path_.c_str());
}

Error Serve(Listener& l, const Handler& handler, const Context& ctx, const ServeOptions& opts) {
  if (l.closed_.load()) {
    l.native_->fd.reset();
    return Error();
  }
  if (!l.native_->fd.valid()) return Error::New("сокет службы уже закрыт");  // an earlier Serve ended on an error
  net::OnDone stop(ctx, [&l] { l.Close(); });
  return detail::ServeLoop(l.native_->fd, l.native_->wake.get(), l.closed_, handler, opts);
}

}  // namespace tervik::ipc
