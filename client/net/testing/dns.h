// A DNS stand-in for tests: answers A and AAAA questions for the names it knows (NODATA when a name
// has no address of the kind asked, an empty answer for other types) and NXDOMAIN for the rest; or,
// when mute, reads questions and never answers. UDP on a given address, served by a thread of its
// own; the socket is opened by the constructing thread (so in that thread's network namespace).
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tervik::net::testing {

using DnsNames = std::map<std::string, std::vector<std::string>>;

// The wire answer to one wire question; "" when the question is too short or malformed to answer.
std::string DnsAnswer(const DnsNames& names, std::string_view query);

class DnsStandIn {
 public:
  // Binds ip:port (port 0 for any free one); throws when it cannot.
  explicit DnsStandIn(DnsNames names, bool mute = false, const std::string& ip = "127.0.0.1", int port = 0);
  ~DnsStandIn();
  DnsStandIn(const DnsStandIn&) = delete;
  DnsStandIn& operator=(const DnsStandIn&) = delete;

  // "ip:port".
  std::string address() const;
  int port() const { return port_; }
  int queries() const { return queries_; }

 private:
  void loop();

  DnsNames names_;
  bool mute_;
  std::string ip_;
  int fd_ = -1, port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace tervik::net::testing
