// The stand-in's socket loop on Windows: the thread waits on the socket in short slices and looks at
// the stop flag between them (WSAPoll waits on sockets only).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

#include "client/net/iowait.h"
#include "client/net/testing/dns.h"

namespace tervik::net::testing {

DnsStandIn::DnsStandIn(DnsNames names, bool mute, const std::string& ip, int port)
    : names_(std::move(names)), mute_(mute), ip_(ip) {
  if (!StartSockets()) throw std::runtime_error("DNS stand-in: no sockets");
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (s == INVALID_SOCKET || ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (s != INVALID_SOCKET) ::closesocket(s);
    throw std::runtime_error("DNS stand-in: cannot bind " + ip + ":" + std::to_string(port));
  }
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The handle is kept in the int field and cast back to SOCKET in loop() and the destructor.
  fd_ = static_cast<int>(s);
  // Here stop_[0] is a flag, not a descriptor. It starts as -1, which loop() would read as a
  // request to stop, so it must be zero before the thread starts.
  stop_[0] = 0;
  thread_ = std::thread([this] { loop(); });
}

DnsStandIn::~DnsStandIn() {
  // The field is a plain int, so both threads go through atomic_ref. An idle loop sees the flag
  // after at most one 50 ms slice; the socket stays open until the join.
  std::atomic_ref<int>(stop_[0]).store(1);
  thread_.join();
  ::closesocket(static_cast<SOCKET>(fd_));
}

std::string DnsStandIn::address() const { return ip_ + ":" + std::to_string(port_); }

void DnsStandIn::loop() {
  char q[512];
  const SOCKET s = static_cast<SOCKET>(fd_);
  for (;;) {
    if (std::atomic_ref<int>(stop_[0]).load()) return;
    WSAPOLLFD p{s, POLLRDNORM, 0};
    int r = ::WSAPoll(&p, 1, 50);
    // Zero is a slice that timed out, negative an error; both lead back to the flag.
    if (r <= 0) continue;
    sockaddr_in from{};
    int flen = sizeof from;
    int n = ::recvfrom(s, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 12) continue;
    // Counted before the mute check, so queries() includes questions left unanswered.
    queries_++;
    if (mute_) continue;
    std::string ans = DnsAnswer(names_, std::string_view(q, static_cast<size_t>(n)));
    if (!ans.empty()) ::sendto(s, ans.data(), int(ans.size()), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

}  // namespace tervik::net::testing
