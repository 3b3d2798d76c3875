// systemd-resolved as programs and the service meet it, for tests: a private dbus-daemon, resolve1's
// link methods on it, and optionally the stub listener that forwards programs' questions the way
// resolved routes them by the links' settings.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/net/sync.h"

namespace tervik::sysnet::testing {

// dbus-daemon with a configuration of the test's own: one socket in `folder`, anyone on it may own
// any name and call anything.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& folder);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// One link's settings as resolved keeps them.
struct ResolvedLink {
  std::vector<std::string> dns;      // "172.19.0.2"
  std::vector<std::string> domains;  // "~." for a routing-only domain
  int defaultRoute = -1;             // -1 unset, 0 no, 1 yes
  friend bool operator==(const ResolvedLink&, const ResolvedLink&) = default;
};

// resolve1's manager methods the client uses, answering as resolved does: a link it does not know
// is NoSuchLink, the loopback link is refused, the root domain only as a routing-only domain. Built
// in the namespace whose links it is to know. With `uplink` set it also listens at 127.0.0.53:53
// (UDP) and forwards each question to the servers of a link whose routing domain is "~.", or failing
// that to `uplink`, the physical link's server as the network handed it out.
class StandInResolved {
 public:
  explicit StandInResolved(const std::string& busAddress, const std::string& uplink = "");
  ~StandInResolved();
  StandInResolved(const StandInResolved&) = delete;
  StandInResolved& operator=(const StandInResolved&) = delete;
  bool ok() const { return ready_; }
  std::vector<std::string> calls();
  // Links with settings made over the bus, by interface index; a reverted or removed link is gone.
  // Call it in the stand-in's namespace.
  std::map<int, ResolvedLink> links();
  // The server the stub sent its last question to; empty before any.
  std::string lastUpstream();

  struct Methods;

 private:
  void serve(const std::string& address);
  void stub();
  std::string upstream();
  void pruneLocked() REQUIRES(mu_);

  const std::string uplink_;
  std::thread thread_, stubThread_;
  std::atomic<bool> up_{false}, stop_{false};
  bool ready_ = false;
  int stubFd_ = -1;
  net::Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::map<int, ResolvedLink> links_ GUARDED_BY(mu_);
  std::string last_ GUARDED_BY(mu_);
};

}  // namespace tervik::sysnet::testing
