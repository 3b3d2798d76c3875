// The stand-in's socket loop on Linux.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "client/net/testing/dns.h"

namespace tervik::net::testing {

DnsStandIn::DnsStandIn(DnsNames names, bool mute, const std::string& ip, int port)
    : names_(std::move(names)), mute_(mute), ip_(ip) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd_ < 0 || inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The destructor doesn't run when a constructor throws, so the socket is closed by hand.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("DNS stand-in: cannot bind " + ip + ":" + std::to_string(port));
  }
  // With port 0 the kernel picks the port, so the real one is read back.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (::pipe2(stop_, O_CLOEXEC) != 0) {
    ::close(fd_);
    throw std::runtime_error("DNS stand-in: no pipe");
  }
  // Started last, because loop() uses the socket, the pipe and the names at once.
  thread_ = std::thread([this] { loop(); });
}

DnsStandIn::~DnsStandIn() {
  char b = 1;
  // The byte makes stop_[0] readable and wakes a poll that has no timeout. Descriptors are closed
  // only after the join, while nobody polls them.
  [[maybe_unused]] auto w = ::write(stop_[1], &b, 1);
  thread_.join();
  ::close(fd_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

std::string DnsStandIn::address() const { return ip_ + ":" + std::to_string(port_); }

void DnsStandIn::loop() {
  char q[512];
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Checked before the socket, so questions still queued at shutdown go unanswered.
    if (p[1].revents) return;
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    // Drops failed reads (-1) as well as datagrams shorter than a DNS header, and keeps the cast
    // to size_t below from seeing a negative.
    if (n < 12) continue;
    queries_++;
    if (mute_) continue;
    std::string r = DnsAnswer(names_, std::string_view(q, static_cast<size_t>(n)));
    if (!r.empty()) ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

}  // namespace tervik::net::testing
