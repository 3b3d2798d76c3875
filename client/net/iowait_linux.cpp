/*
 * Waits on sockets with poll, keeping the read end of a non-blocking pipe in slot 0 so that a
 * Signal from another thread ends the wait. Nothing drains the pipe, so after one Signal later
 * waits on that wake return at once.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "client/net/iowait.h"

namespace tervik::net {

bool StartSockets() { return true; }

IoWake::IoWake() { ok_ = ::pipe2(fd_, O_CLOEXEC | O_NONBLOCK) == 0; }

IoWake::~IoWake() {
  for (int f : fd_)
    if (f >= 0) ::close(f);
}

void IoWake::Signal() {
  char b = 1;
  [[maybe_unused]] auto n = ::write(fd_[1], &b, 1);
}

int WaitIo(IoWake& wake, std::vector<IoItem>& items, int ms) {
  std::vector<pollfd> pfds;
  pfds.push_back({wake.fd_[0], POLLIN, 0});
  for (auto& it : items) {
    short ev = 0;
    if (it.read) ev |= POLLIN;
    if (it.write) ev |= POLLOUT;
    pfds.push_back({int(it.sock), ev, 0});
  }
  int n = ::poll(pfds.data(), pfds.size(), ms);
  // An interrupted poll reads as a timeout, so a looping caller simply comes round again.
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (size_t i = 1; i < pfds.size(); i++) {
    items[i - 1].readable = pfds[i].revents & (POLLIN | POLLERR | POLLHUP);
    items[i - 1].writable = pfds[i].revents & POLLOUT;
  }
  return n;
}

}  // namespace tervik::net
