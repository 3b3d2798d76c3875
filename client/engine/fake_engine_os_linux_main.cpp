#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "client/engine/fake_engine_os.h"

namespace tervik::engine::fake {

int ListenLoopback(int port, int backlog, bool reuse, bool* inUse) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Allows binding while connections of an earlier run linger in TIME_WAIT; on Linux it does not
  // let two listeners share the port.
  if (reuse) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    if (inUse) *inUse = errno == EADDRINUSE;
    return -1;
  }
  return fd;
}

int AcceptAny(const std::vector<int>& fds, int ms, int* from) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  if (poll(p.data(), p.size(), ms) <= 0) return -1;
  // The first ready listener in the order of fds wins; the others stay ready for the next call.
  for (auto& x : p) {
    if (!(x.revents & POLLIN)) continue;
    int c = accept(x.fd, nullptr, nullptr);
    if (c < 0) continue;
    *from = x.fd;
    return c;
  }
  return -1;
}

int64_t ReadSome(int s, void* buf, size_t n) { return read(s, buf, n); }

int64_t WriteSome(int s, const void* buf, size_t n) { return write(s, buf, n); }

void CloseSocket(int s) { close(s); }

std::string AddressText(const unsigned char* b, size_t len) {
  char text[INET6_ADDRSTRLEN];
  const char* t = inet_ntop(len == 4 ? AF_INET : AF_INET6, b, text, sizeof text);
  return t ? t : "";
}

void IgnoreTermination() { signal(SIGTERM, SIG_IGN); }

void SleepForever() {
  // pause returns after a handled signal, hence the loop.
  for (;;) pause();
}

void SleepMs(int ms) { usleep(useconds_t(ms) * 1000); }

void StartUp() {}

}  // namespace tervik::engine::fake
