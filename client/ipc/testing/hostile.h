// Connections held open against the service's socket by another local account, the way a hostile or
// broken program would: some send nothing, some stop halfway through a request, some send text that
// is not JSON, some trickle a byte a second. Whatever the server closes is opened again at once.
//
// They run in a forked child that drops to `uid` for real, so the server sees another peer uid. The
// child makes only plain system calls (no allocation after the fork) and dies with the parent.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace tervik::ipc::testing {

class HostileClients {
 public:
  static constexpr int kMax = 1024;

  // Starts `count` connections to the socket at path as uid (and gid) `uid`. The directories on the
  // way to the socket must let that account through.
  HostileClients(const std::string& path, int count, uid_t uid) {
    count_ = count < kMax ? count : kMax;
    std::memset(&addr_, 0, sizeof addr_);
    addr_.sun_family = AF_UNIX;
    std::strncpy(addr_.sun_path, path.c_str(), sizeof addr_.sun_path - 1);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      // Nothing of the parent's stays open here (its server's sockets least of all).
      if (::dup2(ready[1], 3) != 3) ::_exit(2);
      ::syscall(SYS_close_range, 4u, ~0u, 0u);
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      run(3);
    }
    ::close(ready[1]);
    if (pid_ > 0) {
      // The child says when every connection was tried once.
      char b;
      pollfd p{ready[0], POLLIN, 0};
      if (::poll(&p, 1, 10000) == 1 && ::read(ready[0], &b, 1) == 1) started_ = true;
    }
    ::close(ready[0]);
  }
  ~HostileClients() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HostileClients(const HostileClients&) = delete;
  HostileClients& operator=(const HostileClients&) = delete;

  // The child runs as the other account and has tried every connection.
  bool started() const { return started_; }

 private:
  enum Kind { Idle, Halfway, NotJson, Trickle, kKinds };

  static long nowMs() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  }

  int open(Kind k) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0) {
      ::close(fd);  // a full backlog: tried again on the next round
      return -1;
    }
    const char* first = k == Halfway ? "{\"op\":" : k == NotJson ? "{not json" : k == Trickle ? "{" : "";
    if (*first) (void)!::send(fd, first, std::strlen(first), MSG_NOSIGNAL);
    return fd;
  }

  [[noreturn]] void run(int ready) {
    static pollfd fds[kMax];
    for (int i = 0; i < count_; ++i) fds[i] = {open(Kind(i % kKinds)), POLLIN, 0};
    (void)!::write(ready, "r", 1);
    ::close(ready);
    long nextByte = nowMs() + 1000;
    for (;;) {
      (void)::poll(fds, nfds_t(count_), 100);
      const long now = nowMs();
      const bool tick = now >= nextByte;
      if (tick) nextByte = now + 1000;
      for (int i = 0; i < count_; ++i) {
        const Kind k = Kind(i % kKinds);
        if (fds[i].fd >= 0 && fds[i].revents != 0) {
          // The server answered or closed: drain and go again, as a reconnecting attacker would.
          char buf[512];
          ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n <= 0 && !(n < 0 && errno == EAGAIN)) {
            ::close(fds[i].fd);
            fds[i].fd = -1;
          }
        }
        if (fds[i].fd < 0) {
          fds[i].fd = open(k);
          at_[i] = 0;
        } else if (tick && k == Trickle) {
          // The inside of a string that never ends, one byte a second.
          static const char kText[] = "\"opopopopopopopopopopopopopopopopopopopopopopopopopopop";
          (void)!::send(fds[i].fd, &kText[at_[i]++ % (sizeof kText - 1)], 1, MSG_NOSIGNAL);
        }
        fds[i].revents = 0;
      }
    }
  }

  sockaddr_un addr_{};
  int at_[kMax] = {};  // the trickle's place in its text
  int count_ = 0;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace tervik::ipc::testing
