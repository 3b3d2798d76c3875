// The end-to-end tunnel environment for tests that need the whole path: a "client" network
// namespace, where the engine and the probes run, joined by a veth pair to an "internet" namespace
// that holds the subscription's machines (real ss-server instances, any of which can be killed), an
// HTTPS and plain-HTTP stand-in for the connectivity check (which also serves the subscription), and
// DNS stand-ins that know the probe host: DNS over HTTPS at 1.1.1.1 and 8.8.8.8, the resolvers the
// engine configuration names, and plain UDP at kDnsIP, the resolver of the internet namespace's
// programs (so the machines resolve names a client hands them unresolved). Nothing leaves the two
// namespaces; both, and everything started in them, go with the object.
//
// The engine in the client namespace is the launcher stand-in (tun_launcher_main.cpp): a real tun
// device as the engine makes it, and v2ray behind it, so what the client namespace's routes send into
// the device, DNS to 172.19.0.2 included, really passes through the engine and the chosen server, and
// what they send elsewhere does not.
//
// Thread contract: create, use and destroy a TunEnv from one thread, the test's main thread (the
// servers die with the thread that started them). In() runs code on a thread of the client
// namespace, and threads that code starts stay there too: start the engine (its readiness check
// dials loopback), probe, or run a whole daemon from there. The launcher enters the namespace by
// name itself, so it does not matter where the adapter's spawning thread lives.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/core/endpoints.h"
#include "client/net/sync.h"
#include "client/engine/core.h"
#include "client/net/testing/dns.h"
#include "client/net/testing/testca.h"
#include "client/sysnet/netns_testutil.h"

namespace httplib {
class Server;
class SSLServer;
}  // namespace httplib

namespace tervik::engine::testing {

// Gives the calling thread a mount namespace of its own in which `file` is /etc/resolv.conf. Mounts
// made later on the machine (namespaces of later tests) still appear in it, nothing made in it goes
// back; the namespace goes with the last thread in it.
void UseResolver(const std::string& file);

// The nftables table of the launcher stand-in.
inline constexpr char kTunTable[] = "tervik_tunenv";

class TunEnv {
 public:
  static constexpr const char* kMethod = "chacha20-ietf-poly1305";
  // Not under a special-use name such as .test: the engine sends those to the system's resolver
  // whenever the configuration lists it, and the game presets do.
  static constexpr const char* kProbeHost = "connectivity.tervik.zz";
  static constexpr const char* kProbeIP = "203.0.113.10";
  static constexpr const char* kServerIP = "198.51.100.1";
  static constexpr const char* kDnsIP = "203.0.113.53";

  // The environment with `servers` ss-server machines; empty with *why set when it cannot be made
  // here (not root, no namespaces, a missing program).
  static std::unique_ptr<TunEnv> Create(int servers, std::string* why);
  ~TunEnv();
  TunEnv(const TunEnv&) = delete;
  TunEnv& operator=(const TunEnv&) = delete;

  tervik::sysnet::testing::NetNs& client() { return *client_; }
  tervik::sysnet::testing::NetNs& internet() { return *internet_; }

  // Endpoints for code in the client namespace: the connectivity check at the probe host; the
  // tunnel DNS address stays the built-in 172.19.0.2:53.
  tervik::core::Endpoints endpoints() const;
  // The CA that signed every stand-in's certificate.
  const std::string& caFile() const { return ca_->caFile(); }
  // The engine command line: the launcher stand-in entering the client namespace.
  Launcher launcher() const;
  // Start options for the engine: the launcher, the endpoints, the CA.
  StartOptions startOptions() const;

  // The subscription: every server's share link (named "Машина N"), base64 as providers serve it,
  // at an https address with an IP literal (fetched before any tunnel, so no resolver is needed).
  std::string SubscriptionURL() const;

  // Server i (0-based): its ss:// share link (named `name`), port and process.
  std::string ShareLink(size_t i, const std::string& name) const;
  int ServerPort(size_t i) const { return servers_.at(i).port; }
  int ServerPid(size_t i) const { return servers_.at(i).pid; }
  size_t Servers() const { return servers_.size(); }
  // Kills server i at once (SIGKILL) and reaps it; idempotent.
  void KillServer(size_t i);

  // Requests the HTTPS stand-in answered at /generate_204, and questions the DNS stand-ins got.
  int ProbeHits() const { return probeHits_; }
  // The address the last HTTPS request at /generate_204 came from.
  std::string LastProbePeer() const;
  int DohQueries() const { return dohQueries_; }

  // Runs fn on a thread of the client namespace and waits for it. The thread, and every thread it
  // starts, sees clientResolv() as /etc/resolv.conf (a mount namespace of its own), as programs
  // started by Run() do: the system's resolver of the client machine is the tunnel's DNS address.
  template <class F>
  auto In(F fn) -> decltype(fn()) {
    return client_->In([&] {
      UseResolver(clientResolv());
      return fn();
    });
  }
  void InVoid(const std::function<void()>& fn) {
    client_->InVoid([&] {
      UseResolver(clientResolv());
      fn();
    });
  }
  // The client machine's resolver file (nameserver 172.19.0.2).
  std::string clientResolv() const { return clientEtc_ + "/resolv.conf"; }
  // Runs a program in the client namespace (`ip netns exec`) and waits for it.
  tervik::sysnet::testing::RunResult Run(const std::vector<std::string>& argv) const;

  // The two halves of the IPv4 space on the engine's device, as the service's route layer adds them
  // once the device exists (the engine itself is given none); false when they cannot be added.
  bool RouteIntoTunnel() const;

  // Whether the launcher's nftables table exists in the client namespace; removes it.
  bool HasNftTable() const;
  void DropNftTable() const;

 private:
  struct Server {
    int pid = -1;
    int port = 0;
    std::string password;
  };
  TunEnv() = default;
  bool setUp(int servers, std::string* why);
  bool startServer(int port, std::string* why);

  std::unique_ptr<tervik::sysnet::testing::NetNs> client_, internet_;
  std::unique_ptr<tervik::net::testing::TestCA> ca_;
  std::unique_ptr<httplib::SSLServer> https_;
  std::unique_ptr<httplib::Server> http_;
  std::thread httpsThread_, httpThread_;
  std::string etcDir_;     // /etc/netns/<internet>: the resolver file `ip netns exec` puts in place
  std::string clientEtc_;  // the same for the client namespace
  std::unique_ptr<tervik::net::testing::DnsStandIn> dns_;
  std::vector<Server> servers_;
  std::atomic<int> probeHits_{0}, dohQueries_{0};
  mutable tervik::net::Mutex peerMu_;
  std::string lastPeer_ GUARDED_BY(peerMu_);
};

// The processes whose parent is `pid` (zombies included).
std::vector<int> ChildrenOf(int pid);

}  // namespace tervik::engine::testing
