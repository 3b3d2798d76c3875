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
    // The destructor does not run when the constructor throws, so the socket is closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("DNS stand-in: cannot bind " + ip + ":" + std::to_string(port));
  }
  // Bound to every address, the answer still comes from the one asked, as a real server's does:
  // a resolver drops an answer from any other.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  // With port 0 the kernel picks the port, so the real number is read back.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (::pipe2(stop_, O_CLOEXEC) != 0) {
    ::close(fd_);
    throw std::runtime_error("DNS stand-in: no pipe");
  }
  // Started last, since loop() uses the socket, the pipe and the names at once.
  thread_ = std::thread([this] { loop(); });
}

DnsStandIn::~DnsStandIn() {
  // The byte wakes the poll in loop(), which has no timeout. The descriptors are closed only after
  // the join, when the loop can no longer use them.
  char b = 1;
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
    iovec iov{q, sizeof q};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    ssize_t n = ::recvmsg(fd_, &m, 0);
    // Also covers a failed receive (-1); anything shorter than a DNS header is not counted.
    if (n < 12) continue;
    // Counted before the mute check and the parsing, so muted and malformed questions count too.
    queries_++;
    if (mute_) continue;
    std::string r = DnsAnswer(names_, std::string_view(q, static_cast<size_t>(n)));
    if (r.empty()) continue;
    iovec out{r.data(), r.size()};
    // The received msghdr is reused for the reply: msg_name already holds the sender.
    m.msg_iov = &out;
    bool asked = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      auto* info = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c));
      // ipi_addr is the address the question was sent to; as ipi_spec_dst it becomes the reply's
      // source. Index 0 leaves the interface to routing.
      info->ipi_spec_dst = info->ipi_addr;
      info->ipi_ifindex = 0;
      asked = true;
    }
    if (!asked) {
      m.msg_control = nullptr;
      m.msg_controllen = 0;
    }
    ::sendmsg(fd_, &m, 0);
  }
}

}  // namespace tervik::net::testing
