#include "client/net/testing/dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tervik::net::testing {

std::string DnsAnswer(const DnsNames& names, std::string_view query) {
  const auto* q = reinterpret_cast<const unsigned char*>(query.data());
  const size_t n = query.size();
  if (n < 12) return "";
  // Question: labels, then type and class.
  size_t i = 12;
  std::string name;
  while (i < n && q[i] != 0) {
    size_t l = q[i];
    if (l > 63 || i + 1 + l > n) return "";
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(q + i + 1), l);
    i += l + 1;
  }
  size_t qend = i + 5;
  if (qend > n) return "";
  int type = q[i + 1] << 8 | q[i + 2];
  std::string r(query.substr(0, qend));
  auto it = names.find(name);
  r[2] = static_cast<char>(0x81 | (q[2] & 0x01));  // response; recursion desired as asked
  r[3] = static_cast<char>(it == names.end() ? 0x83 : 0x80);  // recursion available; NXDOMAIN
  r[4] = 0, r[5] = 1;
  for (int k = 6; k < 12; k++) r[k] = 0;
  if (it != names.end()) {
    for (const std::string& ip : it->second) {
      unsigned char b[16];
      int len = 0;
      if (inet_pton(AF_INET, ip.c_str(), b) == 1) {
        len = 4;
      } else if (inet_pton(AF_INET6, ip.c_str(), b) == 1) {
        len = 16;
      }
      if (len == 0 || !((type == 1 && len == 4) || (type == 28 && len == 16))) continue;
      r[7] = static_cast<char>(r[7] + 1);
      const unsigned char ans[] = {0xC0, 0x0C, 0, static_cast<unsigned char>(type), 0, 1, 0, 0, 0, 60, 0,
                                   static_cast<unsigned char>(len)};
      r.append(reinterpret_cast<const char*>(ans), sizeof ans);
      r.append(reinterpret_cast<const char*>(b), static_cast<size_t>(len));
    }
  }
  return r;
}

DnsStandIn::DnsStandIn(DnsNames names, bool mute, const std::string& ip, int port)
    : names_(std::move(names)), mute_(mute), ip_(ip) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd_ < 0 || inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("DNS stand-in: cannot bind " + ip + ":" + std::to_string(port));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (::pipe2(stop_, O_CLOEXEC) != 0) {
    ::close(fd_);
    throw std::runtime_error("DNS stand-in: no pipe");
  }
  thread_ = std::thread([this] { loop(); });
}

DnsStandIn::~DnsStandIn() {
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
    if (p[1].revents) return;
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 12) continue;
    queries_++;
    if (mute_) continue;
    std::string r = DnsAnswer(names_, std::string_view(q, static_cast<size_t>(n)));
    if (!r.empty()) ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

}  // namespace tervik::net::testing
