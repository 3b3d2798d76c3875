// The whole service, end to end: a real daemon with the machine's own network layer runs in the
// client namespace of the tunnel environment, with Debian's v2ray behind the launcher stand-in as its
// engine, and is driven over its Unix socket exactly as the window drives it. Needs root
// (namespaces, nftables); skipped without.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <net/if.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "client/core/settings.h"
#include "client/engine/tunenv_testutil.h"
#include "client/ipc/pipe.h"
#include "client/net/testing/poll.h"
#include "client/service/daemon.h"
#include "client/service/daemon_testutil.h"
#include "client/sysnet/network.h"
#include "client/sysnet/resolved_linux_testutil.h"

namespace tervik::service {
namespace {

using namespace std::chrono_literals;
using engine::testing::ChildrenOf;
using engine::testing::TunEnv;
using net::testing::Eventually;
using ::testing::HasSubstr;

constexpr const char* kDirect = "Туннель не заработал, вернул прямой интернет: ";

// Timings of a real tunnel on a small scale: the health check every second, each step roomy
// enough for a loaded machine.
Timings E2ETimings() {
  Timings t = testing::DaemonEnv::FastTimings();
  t.tick = 20ms;
  t.health = 1s;
  t.exitIP = 1h;
  t.healthProbe = 3s;
  t.latency = 2s;
  t.exitQuery = 2s;
  t.pingRun = 10s;
  t.candidateFirst = 10s;
  t.candidateNext = 8s;
  t.probe = 4s;
  t.probeGap = 200ms;
  t.closeCore = 8s;
  t.stop = 20s;
  t.backoffFirst = 1h;
  t.backoffMax = 1h;
  return t;
}

// Whether the process runs the launcher stand-in or v2ray (a zombie counts: it was not reaped).
bool IsEngine(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (cmd.empty()) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(st, line);
    return line.find("(tervik_tun_lau") != std::string::npos || line.find("(v2ray)") != std::string::npos;
  }
  return cmd.find("tervik_tun_launcher") != std::string::npos || cmd.find("v2ray") != std::string::npos;
}

// The daemon of the client namespace, its loop and its socket.
class Service {
 public:
  // `resolvConf`: the file the daemon sees as /etc/resolv.conf; by default a copy of the machine's.
  Service(TunEnv& env, testing::DaemonEnv& denv, std::string resolvConf = "")
      : env_(env), denv_(denv), ctx_(net::Context().WithCancel()) {
    denv_.timings = E2ETimings();
    denv_.adjust = [this](Deps& d) {
      d.network = &sysnet::System();
      d.engine = env_.startOptions();
      // The probe host is the kit's; every other outside address a closed loopback port.
      core::Endpoints e = testing::DaemonEnv::LoopbackEndpoints();
      core::Endpoints kit = env_.endpoints();
      e.connectivityHTTPS = kit.connectivityHTTPS;
      e.connectivityHTTP = kit.connectivityHTTP;
      e.tunnelDNS = kit.tunnelDNS;
      d.endpoints = e;
      d.extraCAFile = env_.caFile();
      d.exit = [this](int code) { exitCode_ = code; };
    };
    sock_ = denv_.dir.file("tervik.sock");
    env_.InVoid([&] {
      // The service points the system's resolver into the tunnel: here at a copy of its own.
      if (!sysnet::testing::PrivateResolvConf(resolvConf.empty() ? denv_.dir.file("resolv.conf") : resolvConf)) return;
      d_ = denv_.make();
      auto l = ipc::Listen(sock_);
      if (!l.ok()) {
        ADD_FAILURE() << "listen: " << l.error().text();
        return;
      }
      listener_ = *l;
      // Threads started here stay in the client namespace: the loop, the socket and every
      // handler's engine and route work happen there.
      loop_ = std::thread([this] { d_->Run(ctx_); });
      serve_ = std::thread([this] {
        net::Error e = ipc::Serve(
            *listener_, [this](const ipc::Request& r) { return d_->Handle(r); }, ctx_);
        EXPECT_TRUE(e.ok()) << e.text();
      });
    });
  }

  ~Service() { stop(); }

  void stop() {
    if (!d_) return;
    ctx_.cancel();
    if (listener_) listener_->Close();
    if (serve_.joinable()) serve_.join();
    if (loop_.joinable()) loop_.join();
    env_.InVoid([&] { d_.reset(); });
  }

  bool ok() const { return d_ && listener_; }

  ipc::Response call(const std::string& op, const std::string& sub = "", net::Duration limit = 40s) {
    ipc::Request r;
    r.Op = op;
    r.Sub = sub;
    auto got = ipc::Call(net::Context().WithTimeout(limit), r, sock_);
    EXPECT_TRUE(got.ok()) << op << ": " << got.error().text();
    if (!got.ok()) return {};
    EXPECT_TRUE(got->OK) << op << ": " << got->Error;
    return *got;
  }

  ipc::Response call(const ipc::Request& r, net::Duration limit = 40s) {
    auto got = ipc::Call(net::Context().WithTimeout(limit), r, sock_);
    EXPECT_TRUE(got.ok()) << r.Op << ": " << got.error().text();
    if (!got.ok()) return {};
    EXPECT_TRUE(got->OK) << r.Op << ": " << got->Error;
    return *got;
  }

  void setGuard(bool on) {
    ipc::Request set;
    set.Op = "set_settings";
    core::Settings settings = core::DefaultSettings();
    settings.DNSGuard = on;
    set.Settings = settings;
    call(set);
  }

  ipc::Status status() {
    ipc::Response r = call("status", "", 5s);
    return r.Status ? *r.Status : ipc::Status{};
  }

  // The engine processes the daemon started (the launcher and, under it, v2ray); the kit's own
  // children, the servers, are not counted.
  std::vector<int> engineProcs() {
    std::vector<int> all;
    for (int pid : ChildrenOf(::getpid())) {
      if (!IsEngine(pid)) continue;
      all.push_back(pid);
      for (int c : ChildrenOf(pid)) all.push_back(c);
    }
    return all;
  }

  int exitCode() const { return exitCode_; }
  Daemon& daemon() { return *d_; }

 private:
  TunEnv& env_;
  testing::DaemonEnv& denv_;
  net::CancelContext ctx_;
  std::unique_ptr<Daemon> d_;
  std::shared_ptr<ipc::Listener> listener_;
  std::thread loop_, serve_;
  std::string sock_;
  std::atomic<int> exitCode_{-1};
};

// The server index a profile stands for (its port), -1 when none.
int ServerOf(TunEnv& env, const std::vector<ipc::Profile>& profiles, const std::string& id) {
  for (const auto& p : profiles) {
    if (p.ID != id) continue;
    for (size_t i = 0; i < env.Servers(); i++) {
      if (env.ServerPort(i) == p.Port) return int(i);
    }
  }
  return -1;
}

TEST(EndToEnd, SubscribePingConnectFailOverGiveUpDisconnect) {
  std::string why;
  auto env = TunEnv::Create(3, &why);
  if (!env) GTEST_SKIP() << why;
  // Machine 0 is dead from the start.
  env->KillServer(0);

  testing::DaemonEnv denv;
  Service svc(*env, denv);
  ASSERT_TRUE(svc.ok());
  EXPECT_EQ(svc.status().State, "off");

  // The subscription: three machines listed.
  ipc::Response sub = svc.call("set_sub", env->SubscriptionURL());
  ASSERT_EQ(sub.Profiles.size(), 3u);
  const std::vector<ipc::Profile> profiles = sub.Profiles;

  // Real figures for the live machines, no answer from the dead one.
  ipc::Response pinged = svc.call("ping");
  ASSERT_EQ(pinged.Profiles.size(), 3u);
  for (const auto& p : pinged.Profiles) {
    int server = ServerOf(*env, profiles, p.ID);
    SCOPED_TRACE(p.Name);
    ASSERT_GE(server, 0);
    if (server == 0) {
      EXPECT_EQ(p.Ping, -1);
    } else {
      EXPECT_GT(p.Ping, 0);
      EXPECT_LT(p.Ping, 5000);
    }
  }

  // «Авто»: "on" through a live machine.
  ipc::Response on = svc.call("connect");
  ASSERT_TRUE(on.Status);
  ASSERT_EQ(on.Status->State, "on") << on.Status->Error << "\n" << denv.logText();
  ASSERT_TRUE(on.Status->Current);
  EXPECT_TRUE(on.Status->Current->Auto);
  const std::string first = on.Status->Current->ID;
  const int firstServer = ServerOf(*env, profiles, first);
  ASSERT_TRUE(firstServer == 1 || firstServer == 2) << first;
  EXPECT_TRUE(env->HasNftTable());
  EXPECT_TRUE(Eventually([&] { return svc.status().Healthy; }, 5s));

  // The machine in use dies: the health watch rebuilds on the other live one.
  env->KillServer(size_t(firstServer));
  std::string second;
  EXPECT_TRUE(Eventually(
      [&] {
        ipc::Status s = svc.status();
        if (s.State != "on" || !s.Current || s.Current->ID == first) return false;
        second = s.Current->ID;
        return true;
      },
      25s))
      << svc.status().State << " " << svc.status().Error;
  ASSERT_FALSE(second.empty());
  const int secondServer = ServerOf(*env, profiles, second);
  EXPECT_EQ(secondServer, 3 - firstServer);
  EXPECT_TRUE(Eventually([&] { return svc.status().Healthy; }, 8s));

  // Every machine dead: direct internet, nothing wanted, no engine and no redirects left.
  env->KillServer(size_t(secondServer));
  ipc::Status gaveUp;
  EXPECT_TRUE(Eventually(
      [&] {
        gaveUp = svc.status();
        return gaveUp.State == "error";
      },
      30s))
      << gaveUp.State;
  // The watch gives up, or its rebuild finds no machine that carries traffic: direct either way.
  EXPECT_TRUE(gaveUp.Error == kGiveUpText || gaveUp.Error.rfind(kDirect, 0) == 0) << gaveUp.Error;
  EXPECT_FALSE(testing::DaemonPeer(svc.daemon()).want());
  EXPECT_FALSE(gaveUp.Current);
  EXPECT_TRUE(Eventually([&] { return svc.engineProcs().empty(); }, 10s));
  EXPECT_FALSE(env->HasNftTable());
  EXPECT_TRUE(denv.store.State().Routes.empty());
  // Not wanted: no reconnect follows.
  EXPECT_TRUE(net::testing::Never([&] { return svc.status().State != "error" || !svc.engineProcs().empty(); }, 1500ms));
  EXPECT_EQ(svc.status().State, "error");

  // "disconnect" after giving up: "off", still nothing left.
  ipc::Response off = svc.call("disconnect");
  ASSERT_TRUE(off.Status);
  EXPECT_EQ(off.Status->State, "off");
  EXPECT_TRUE(svc.engineProcs().empty());
  EXPECT_FALSE(env->HasNftTable());
  EXPECT_TRUE(denv.store.State().Routes.empty());
  EXPECT_EQ(svc.exitCode(), -1);

  svc.stop();
  EXPECT_TRUE(svc.engineProcs().empty());
  EXPECT_FALSE(env->HasNftTable());
}

// Connect, then "disconnect": no engine, no listed route, no redirects; the routes the daemon added
// are gone from the namespace's table.
TEST(EndToEnd, DisconnectLeavesNothing) {
  std::string why;
  auto env = TunEnv::Create(1, &why);
  if (!env) GTEST_SKIP() << why;
  const std::string routesBefore = env->client().IpOut({"-4", "route", "show"});

  testing::DaemonEnv denv;
  Service svc(*env, denv);
  ASSERT_TRUE(svc.ok());
  ASSERT_EQ(svc.call("set_sub", env->SubscriptionURL()).Profiles.size(), 1u);
  ipc::Response on = svc.call("connect");
  ASSERT_TRUE(on.Status);
  ASSERT_EQ(on.Status->State, "on") << on.Status->Error << "\n"
                                    << denv.logText() << "\n"
                                    << denv.dir.read("data/logs/engine.log");
  ASSERT_TRUE(on.Status->Current);
  EXPECT_FALSE(svc.engineProcs().empty());
  EXPECT_TRUE(env->HasNftTable());
  const auto listed = denv.store.State().Routes;
  const std::string routesOn = env->client().IpOut({"-4", "route", "show"});
  for (const auto& r : listed) EXPECT_THAT(routesOn, HasSubstr(r.Prefix.substr(0, r.Prefix.find('/'))));

  ipc::Response off = svc.call("disconnect");
  ASSERT_TRUE(off.Status);
  EXPECT_EQ(off.Status->State, "off");
  EXPECT_FALSE(off.Status->Current);
  EXPECT_TRUE(Eventually([&] { return svc.engineProcs().empty(); }, 10s));
  EXPECT_FALSE(env->HasNftTable());
  EXPECT_TRUE(denv.store.State().Routes.empty());
  EXPECT_EQ(env->client().IpOut({"-4", "route", "show"}), routesBefore);
  svc.stop();
}

// Packets the client namespace's tunnel device has sent (the engine read them).
uint64_t TunnelTxPackets(TunEnv& env) {
  auto j = core::Json::parse(env.client().IpOut({"-j", "-s", "link", "show", "dev", "tervik"}), nullptr, false);
  if (!j.is_array() || j.empty()) return 0;
  return j[0]["stats64"]["tx"].value("packets", uint64_t{0});
}

// A program's HTTPS to the probe host, through the client machine's resolver: "<status> <local ip>".
std::string ProgramFetch(TunEnv& env) {
  auto run = env.Run({"curl", "-s", "-o", "/dev/null", "--max-time", "8", "--cacert", env.caFile(), "-w",
                      "%{http_code} %{local_ip}", "https://" + std::string(TunEnv::kProbeHost) + "/generate_204"});
  return run.out;
}

// Whatever the metric of the client's default route, the reverse-path filtering on its link and the
// DNS guard, a program's traffic goes through the tunnel while "on" and the host is as it was after.
TEST(EndToEnd, TunnelRoutesWinOverAnyDefaultRouteAndGoAfter) {
  struct Case {
    const char* metric;
    int rp;
    bool guard;
  };
  const Case cases[] = {{"0", 1, false}, {"0", 0, true},   {"1", 1, true},
                        {"1", 2, false}, {"100", 2, true}, {"100", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("metric {}, rp_filter {}, guard {}", c.metric, c.rp, c.guard ? "on" : "off"));
    std::string why;
    auto env = TunEnv::Create(1, &why);
    if (!env) GTEST_SKIP() << why;
    if (std::string(c.metric) != "0") {
      ASSERT_TRUE(env->client().Ip({"route", "add", "default", "via", "10.200.0.1", "metric", c.metric}));
      ASSERT_TRUE(env->client().Ip({"route", "del", "default", "via", "10.200.0.1", "metric", "0"}));
    }
    const std::string rpText = std::to_string(c.rp);
    ASSERT_TRUE(env->client().Sysctl("net/ipv4/conf/all/rp_filter", c.rp == 1 ? "1" : "0"));
    ASSERT_TRUE(env->client().Sysctl("net/ipv4/conf/tv0/rp_filter", rpText));
    auto rp = [&] {
      return env->In([] {
        std::ifstream f("/proc/sys/net/ipv4/conf/tv0/rp_filter");
        int v = -1;
        f >> v;
        return v;
      });
    };
    const std::string v4Before = env->client().IpOut({"-4", "route", "show", "table", "all"});
    // A link-local address gets its local route only once duplicate detection has passed it.
    ASSERT_TRUE(Eventually([&] { return env->client().IpOut({"-6", "addr", "show", "tentative"}).empty(); }, 10s));
    const std::string v6Before = env->client().IpOut({"-6", "route", "show", "table", "all"});
    const std::string rulesBefore = env->client().IpOut({"rule", "show"});
    const std::string tablesBefore = env->Run({"nft", "list", "tables"}).out;

    testing::DaemonEnv denv;
    Service svc(*env, denv);
    ASSERT_TRUE(svc.ok());
    ASSERT_EQ(svc.call("set_sub", env->SubscriptionURL()).Profiles.size(), 1u);
    svc.setGuard(c.guard);
    ipc::Response on = svc.call("connect");
    ASSERT_TRUE(on.Status);
    ASSERT_EQ(on.Status->State, "on") << on.Status->Error << "\n" << denv.logText();
    for (const char* address : {"1.1.1.1", "203.0.113.10", "8.8.8.8"})
      EXPECT_THAT(env->client().IpOut({"-4", "route", "get", address}), HasSubstr("dev tervik")) << address;
    EXPECT_EQ(rp(), c.rp == 1 ? 2 : c.rp);
    EXPECT_EQ(denv.store.State().Tunnel.RPOld, c.rp == 1 ? 1 : -1);
    // Programs' DNS: the service's own copy of resolv.conf names the tunnel's server alone.
    const sysnet::ResolverRecord dns = denv.store.State().Tunnel.Resolver;
    EXPECT_EQ(dns.Kind, "file");
    EXPECT_EQ(denv.dir.read("resolv.conf"), dns.Wrote);
    EXPECT_THAT(dns.Wrote,
                HasSubstr("nameserver " + env->endpoints().tunnelDNS.substr(0, env->endpoints().tunnelDNS.rfind(':'))));

    // A program's name lookup and HTTPS: out of the device, into the engine, out of the server.
    const uint64_t txBefore = TunnelTxPackets(*env);
    EXPECT_EQ(ProgramFetch(*env), "204 172.19.0.1");
    EXPECT_GT(TunnelTxPackets(*env), txBefore + 5);
    EXPECT_NE(env->LastProbePeer(), "10.200.0.2");
    EXPECT_FALSE(env->LastProbePeer().empty());

    ipc::Response off = svc.call("disconnect");
    ASSERT_TRUE(off.Status);
    EXPECT_EQ(off.Status->State, "off");
    EXPECT_TRUE(Eventually([&] { return svc.engineProcs().empty(); }, 10s));
    EXPECT_EQ(env->client().IpOut({"-4", "route", "show", "table", "all"}), v4Before);
    EXPECT_EQ(env->client().IpOut({"-6", "route", "show", "table", "all"}), v6Before);
    EXPECT_EQ(env->client().IpOut({"rule", "show"}), rulesBefore);
    EXPECT_EQ(env->Run({"nft", "list", "tables"}).out, tablesBefore);
    EXPECT_EQ(rp(), c.rp);
    EXPECT_TRUE(denv.store.State().Tunnel.empty());
    EXPECT_EQ(denv.dir.read("resolv.conf"), dns.Text);
    svc.stop();
  }
}

// DNS frames the internet namespace has seen come in over the client's physical link since the
// table was made.
class LinkDnsCounter {
 public:
  explicit LinkDnsCounter(TunEnv& env) : env_(env) {
    ok_ = nft({"add", "table", "ip", kTable}) &&
          nft({"add", "chain", "ip", kTable, "seen", "{ type filter hook prerouting priority -400; }"}) &&
          nft({"add",  "rule", "ip", kTable, "seen",  "iifname", "tv1", "meta", "l4proto", "{",
               "tcp,", "udp",  "}",  "th",   "dport", "{",       "53,", "853",  "}",       "counter"});
  }
  ~LinkDnsCounter() { nft({"delete", "table", "ip", kTable}); }
  bool ok() const { return ok_; }
  int frames() {
    auto r = run({"list", "chain", "ip", kTable, "seen"});
    std::smatch m;
    if (r.status != 0 || !std::regex_search(r.out, m, std::regex("counter packets (\\d+)"))) return -1;
    return std::stoi(m[1]);
  }

 private:
  static constexpr const char* kTable = "tervik_test_seen";
  sysnet::testing::RunResult run(std::vector<std::string> args) {
    std::vector<std::string> full{"ip", "netns", "exec", env_.internet().name(), "nft"};
    full.insert(full.end(), args.begin(), args.end());
    return sysnet::testing::Run(full);
  }
  bool nft(std::vector<std::string> args) { return run(std::move(args)).status == 0; }
  TunEnv& env_;
  bool ok_ = false;
};

// A program's name lookup, as an unprivileged user through the client machine's resolver, or with
// `ownConf` through a resolver file of its own as a program that picks its server does: the address
// it answered, empty when none.
std::string ProgramLookup(TunEnv& env, const std::string& ownConf = "") {
  std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534",   "--clear-groups",
                                "getent",  "hosts",         TunEnv::kProbeHost};
  if (!ownConf.empty()) {
    std::string line = "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"";
    argv.insert(argv.begin(), {"unshare", "--mount", "--propagation", "private", "sh", "-c", line, ownConf});
  }
  auto r = env.Run(argv);
  return r.status == 0 ? r.out.substr(0, r.out.find_first_of(" \t")) : "";
}

// The system bus as sd_bus_open_system finds it, for as long as the object lives.
struct SystemBusAt {
  explicit SystemBusAt(const std::string& address) { setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }
  ~SystemBusAt() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  SystemBusAt(const SystemBusAt&) = delete;
  SystemBusAt& operator=(const SystemBusAt&) = delete;
};

// The system resolver (systemd-resolved, or a plain resolv.conf), whether it is on the LAN or beyond
// the gateway, and the DNS guard: a program's lookup and HTTPS go through the tunnel while "on", with
// the guard not one DNS frame crosses the physical link, and the resolver is as it was after.
TEST(EndToEnd, ProgramsResolveThroughTheTunnelWhateverTheResolver) {
  struct Case {
    bool resolved;
    const char* server;  // the resolver the network gave the client
    bool guard;
  };
  const char* lan = "10.200.0.1";  // the home router, on the physical link's own route
  const Case cases[] = {
      {false, lan, true}, {false, TunEnv::kDnsIP, false}, {false, TunEnv::kDnsIP, true}, {true, lan, false},
      {true, lan, true},  {true, TunEnv::kDnsIP, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, resolver {}, guard {}", c.resolved ? "systemd-resolved" : "resolv.conf", c.server,
                             c.guard ? "on" : "off"));
    std::string why;
    auto env = TunEnv::Create(1, &why);
    if (!env) GTEST_SKIP() << why;
    testing::DaemonEnv denv;
    // What programs and the service read as /etc/resolv.conf: the stub of resolved, or the server.
    const std::string conf =
        fmt::format("nameserver {}\noptions timeout:1 attempts:1\n", c.resolved ? "127.0.0.53" : c.server);
    {
      std::ofstream f(env->clientResolv(), std::ios::trunc);
      f << conf;
    }
    std::unique_ptr<sysnet::testing::PrivateBus> bus;
    std::unique_ptr<sysnet::testing::StandInResolved> resolved;
    std::unique_ptr<SystemBusAt> systemBus;
    if (c.resolved) {
      bus = std::make_unique<sysnet::testing::PrivateBus>(denv.dir.path());
      ASSERT_TRUE(bus->ok()) << "dbus-daemon did not start";
      resolved = env->In([&] { return std::make_unique<sysnet::testing::StandInResolved>(bus->address(), c.server); });
      ASSERT_TRUE(resolved->ok());
      systemBus = std::make_unique<SystemBusAt>(bus->address());
    }
    LinkDnsCounter seen(*env);
    ASSERT_TRUE(seen.ok());
    // Before the tunnel the lookup crosses the link: the resolver answers and the counter sees it.
    EXPECT_EQ(ProgramLookup(*env), TunEnv::kProbeIP);
    EXPECT_GT(seen.frames(), 0);

    {
      Service svc(*env, denv, env->clientResolv());
      ASSERT_TRUE(svc.ok());
      ASSERT_EQ(svc.call("set_sub", env->SubscriptionURL()).Profiles.size(), 1u);
      const int framesBefore = seen.frames();
      svc.setGuard(c.guard);
      ipc::Response on = svc.call("connect");
      ASSERT_TRUE(on.Status);
      ASSERT_EQ(on.Status->State, "on") << on.Status->Error << "\n" << denv.logText();
      const sysnet::ResolverRecord dns = denv.store.State().Tunnel.Resolver;
      EXPECT_EQ(dns.Kind, c.resolved ? "resolved" : "file");
      if (c.resolved) {
        const int index = env->In([] { return static_cast<int>(if_nametoindex("tervik")); });
        auto links = env->In([&] { return resolved->links(); });
        ASSERT_EQ(links.size(), 1u);
        EXPECT_EQ(links.begin()->first, index);
        EXPECT_EQ(links.begin()->second, (sysnet::testing::ResolvedLink{{"172.19.0.2"}, {"~."}, 1}));
      }

      // With the failure bound of one second a try, the lookup is answered through the device.
      const uint64_t txBefore = TunnelTxPackets(*env);
      EXPECT_EQ(ProgramLookup(*env), TunEnv::kProbeIP);
      EXPECT_GT(TunnelTxPackets(*env), txBefore);
      if (c.resolved) {
        EXPECT_EQ(resolved->lastUpstream(), "172.19.0.2");
      }
      EXPECT_EQ(ProgramFetch(*env), "204 172.19.0.1");
      EXPECT_NE(env->LastProbePeer(), "10.200.0.2");
      if (c.guard) {
        EXPECT_EQ(seen.frames(), framesBefore);
      }

      // A program asking the network's resolver itself: a LAN one is on the link's own route, so
      // only the guard keeps its question off the link; a remote one is behind the tunnel's routes,
      // so the question enters the device (the test engine carries no UDP but DNS to the tunnel's
      // server, so its answer is not awaited).
      const bool onLink = std::string(c.server) == lan;
      const int framesOwn = seen.frames();
      const uint64_t txOwn = TunnelTxPackets(*env);
      const std::string got = ProgramLookup(
          *env, denv.dir.write("own.conf", fmt::format("nameserver {}\noptions timeout:1 attempts:1\n", c.server)));
      if (onLink) {
        EXPECT_EQ(got, c.guard ? "" : TunEnv::kProbeIP);
        EXPECT_EQ(seen.frames() > framesOwn, !c.guard);
      } else {
        EXPECT_GT(TunnelTxPackets(*env), txOwn);
        EXPECT_EQ(seen.frames(), framesOwn);
      }

      ipc::Response off = svc.call("disconnect");
      ASSERT_TRUE(off.Status);
      EXPECT_EQ(off.Status->State, "off");
      EXPECT_TRUE(Eventually([&] { return svc.engineProcs().empty(); }, 10s));
      svc.stop();
    }
    if (c.resolved) {
      // The engine's link went with it, and its settings with the link.
      EXPECT_TRUE(env->In([&] { return resolved->links().empty(); }));
    }
    std::ifstream f(env->clientResolv());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), conf);
    // And programs are back on the network's resolver.
    EXPECT_EQ(ProgramLookup(*env), TunEnv::kProbeIP);
  }
}

// Routes or rules that take programs' traffic to the probe host past the device: the engine works,
// but programs would go around it, so the connect fails with that reason and never says "on".
TEST(EndToEnd, TrafficAroundTheTunnelIsNeverOn) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> setUp;  // `ip` commands in the client namespace
  };
  const Case cases[] = {
      {"a route more specific than the tunnel's", {{"route", "add", "203.0.113.0/24", "via", "10.200.0.1"}}},
      // The service itself is root; users' programs are not.
      {"a rule for users' programs",
       {{"route", "add", "default", "via", "10.200.0.1", "table", "100"},
        {"rule", "add", "uidrange", "1000-65534", "lookup", "100", "priority", "100"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto env = TunEnv::Create(1, &why);
    if (!env) GTEST_SKIP() << why;
    for (const auto& cmd : c.setUp) ASSERT_TRUE(env->client().Ip(cmd));
    const std::vector<std::string> show = {"-4", "route", "show", "table", "all"};
    const std::string v4Before = env->client().IpOut(show);
    testing::DaemonEnv denv;
    Service svc(*env, denv);
    ASSERT_TRUE(svc.ok());
    ASSERT_EQ(svc.call("set_sub", env->SubscriptionURL()).Profiles.size(), 1u);
    ipc::Response on = svc.call("connect");
    ASSERT_TRUE(on.Status);
    EXPECT_NE(on.Status->State, "on");
    EXPECT_THAT(on.Status->Error, HasSubstr("трафик идёт мимо туннеля: маршрут к 203.0.113.10 ведёт через \"tv0\""))
        << denv.logText();
    EXPECT_TRUE(Eventually([&] { return svc.engineProcs().empty(); }, 10s));
    EXPECT_TRUE(Eventually([&] { return env->client().IpOut(show) == v4Before; }, 10s)) << env->client().IpOut(show);
    EXPECT_TRUE(denv.store.State().Routes.empty());
    svc.stop();
  }
}

// The client's gateway changes while "on": the network watch reconnects, and the tunnel is up again
// through the new gateway.
TEST(EndToEnd, GatewayChangeReconnects) {
  std::string why;
  auto env = TunEnv::Create(1, &why);
  if (!env) GTEST_SKIP() << why;
  testing::DaemonEnv denv;
  Service svc(*env, denv);
  ASSERT_TRUE(svc.ok());
  ASSERT_EQ(svc.call("set_sub", env->SubscriptionURL()).Profiles.size(), 1u);
  ipc::Response on = svc.call("connect");
  ASSERT_TRUE(on.Status);
  ASSERT_EQ(on.Status->State, "on") << on.Status->Error;
  ASSERT_NE(denv.logText().find("подключён"), std::string::npos) << denv.logText();
  const size_t before = denv.logText().size();

  ASSERT_TRUE(env->internet().Ip({"addr", "add", "10.200.1.1/24", "dev", "tv1"}));
  ASSERT_TRUE(env->client().Ip({"addr", "add", "10.200.1.2/24", "dev", "tv0"}));
  ASSERT_TRUE(env->client().Ip({"route", "replace", "default", "via", "10.200.1.1"}));
  EXPECT_TRUE(Eventually([&] { return denv.logText().find("сеть сменилась", before) != std::string::npos; }, 10s))
      << denv.logText().substr(before);
  EXPECT_TRUE(Eventually(
      [&] {
        ipc::Status s = svc.status();
        return s.State == "on" && s.Current && s.Healthy &&
               denv.logText().find("подключён", before) != std::string::npos;
      },
      20s))
      << svc.status().State << " " << svc.status().Error;
  EXPECT_TRUE(svc.call("disconnect").Status);
  EXPECT_TRUE(Eventually([&] { return svc.engineProcs().empty(); }, 10s));
  EXPECT_FALSE(env->HasNftTable());
  svc.stop();
}

}  // namespace
}  // namespace tervik::service
