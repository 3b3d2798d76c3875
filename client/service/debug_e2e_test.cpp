// The real program, end to end: `tervik-service debug` runs in the client namespace of the tunnel
// environment with its stand-in flags (the kit's CA, endpoints and launcher), is driven over its
// socket as the window drives it, and is killed outright while "on". Needs root (namespaces,
// nftables); skipped without.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <thread>

#include "client/core/base64.h"
#include "client/core/settings.h"
#include "client/engine/tunenv_testutil.h"
#include "client/ipc/pipe.h"
#include "client/net/testing/poll.h"
#include "client/net/testing/servers.h"
#include "client/net/testing/tempdir.h"
#include "client/service/commands.h"
#include "client/service/host.h"
#include "client/service/store.h"
#include "client/sysnet/netns_testutil.h"

namespace tervik::service {
namespace {

using namespace std::chrono_literals;
using engine::testing::ChildrenOf;
using engine::testing::TunEnv;
using net::testing::Eventually;
using ::testing::HasSubstr;

std::string programPath() {
  std::string p = programDir() + "/tervik-service";
  return std::filesystem::exists(p) ? p : "";
}

// Whether the process is gone or a zombie nobody will run again.
bool Gone(int pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  size_t close = s.rfind(')');
  return close == std::string::npos || s.compare(close + 1, 3, " Z ") == 0;
}

// pid's descendants at any depth.
std::vector<int> Descendants(int pid) {
  std::vector<int> out;
  for (int c : ChildrenOf(pid)) {
    out.push_back(c);
    for (int g : Descendants(c)) out.push_back(g);
  }
  return out;
}

// The program in the named network namespace, its output in a file; killed and reaped when the
// test leaves it running. Its /etc/resolv.conf is a copy of its own, seeded from `resolv` when given.
class Program {
 public:
  Program(const std::string& netns, const std::vector<std::string>& args, const std::string& out,
          const std::string& resolv = "") {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int nsFd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The service points the system's resolver into the tunnel: at a copy of the test's own, the
    // same for every run of one test, so a restart finds what the run before it left.
    // Seeded from `resolv` when given, as the machine it stands for would have it.
    const std::string own = std::filesystem::path(out).parent_path() / "resolv.conf";
    if (::access(own.c_str(), F_OK) != 0) std::filesystem::copy_file(resolv.empty() ? "/etc/resolv.conf" : resolv, own);
    if (nsFd < 0 || outFd < 0) {
      ADD_FAILURE() << "cannot open the namespace or the output file";
    } else {
      // Only system calls between fork and exec: the test has threads.
      pid_ = ::fork();
      if (pid_ == 0) {
        if (::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
            ::mount(own.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
          ::_exit(125);
        }
        ::dup2(outFd, 1);
        ::dup2(outFd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
    }
    if (nsFd >= 0) ::close(nsFd);
    if (outFd >= 0) ::close(outFd);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  int pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The wait status, or -1 when it did not end within the limit.
  int wait(std::chrono::milliseconds limit) {
    int status = -1;
    bool ended = Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// The kit's probe host; every other outside address a closed loopback port.
std::string EndpointsJSON(const TunEnv& env) {
  core::Endpoints kit = env.endpoints();
  core::Json j = {{"connectivityHTTPS", kit.connectivityHTTPS},
                  {"connectivityHTTP", kit.connectivityHTTP},
                  {"tunnelDNS", kit.tunnelDNS},
                  {"ipEcho", "https://127.0.0.1:9/"},
                  {"speedTest", "https://127.0.0.1:9/d?bytes="},
                  {"geo", "http://127.0.0.1:9/json/"},
                  {"yandexEcho", "https://127.0.0.1:9/ip"},
                  {"steamAPI", "http://127.0.0.1:9"}};
  return j.dump();
}

class RealService {
 public:
  // prefix: words run before the program (a wrapper that narrows its rights).
  RealService(TunEnv& env, net::testing::TempDir& dir, std::vector<std::string> prefix = {}) : env_(env), dir_(dir) {
    args_ = std::move(prefix);
    args_.insert(args_.end(), {programPath(), "debug", "--data", dir.file("data"), "--socket", dir.file("s.sock"),
                               "--key", dir.file("key"), "--ca", env.caFile(), "--endpoints",
                               dir.write("endpoints.json", EndpointsJSON(env)), "--maker", "127.0.0.1:9"});
    engine::Launcher l = env.launcher();
    args_.insert(args_.end(), {"--engine", l.at(0)});
    for (size_t i = 1; i < l.size(); i++) args_.insert(args_.end(), {"--engine-arg", l[i]});
  }

  // Starts a copy and waits until it answers.
  bool start(const std::string& outName) {
    prog_ = std::make_unique<Program>(env_.client().name(), args_, dir_.file(outName), env_.clientResolv());
    return Eventually([&] { return probeStatus(); }, 20s);
  }
  Program& program() { return *prog_; }
  void forget() { prog_.reset(); }

  bool probeStatus() {
    ipc::Request r;
    r.Op = "status";
    auto got = ipc::Call(net::Context().WithTimeout(2s), r, dir_.file("s.sock"));
    return got.ok() && got->OK;
  }

  ipc::Response call(ipc::Request r, net::Duration limit = 60s) {
    auto got = ipc::Call(net::Context().WithTimeout(limit), r, dir_.file("s.sock"));
    EXPECT_TRUE(got.ok()) << r.Op << ": " << got.error().text();
    if (!got.ok()) return {};
    EXPECT_TRUE(got->OK) << r.Op << ": " << got->Error;
    return *got;
  }
  ipc::Response call(const std::string& op, const std::string& sub = "") {
    ipc::Request r;
    r.Op = op;
    r.Sub = sub;
    return call(r);
  }
  ipc::Status status() {
    ipc::Response r = call("status");
    return r.Status ? *r.Status : ipc::Status{};
  }
  std::string log() const { return dir_.read("data/logs/service.log"); }

 private:
  TunEnv& env_;
  net::testing::TempDir& dir_;
  std::vector<std::string> args_;
  std::unique_ptr<Program> prog_;
};

// The capabilities the unit leaves the service, as setpriv's bounding-set words ("-all,+net_admin,...").
std::string UnitBoundingSet() {
  auto unit = UnitText("/usr/lib/tervik/tervik-service");
  if (!unit.ok()) return "";
  const std::string key = "\nCapabilityBoundingSet=";
  size_t at = unit->find(key);
  if (at == std::string::npos) return "";
  std::string line = unit->substr(at + key.size(), unit->find('\n', at + key.size()) - at - key.size());
  std::string words = "-all";
  std::istringstream in(line);
  for (std::string cap; in >> cap;) {
    for (char& c : cap) c = char(std::tolower(static_cast<unsigned char>(c)));
    words += ",+" + cap.substr(std::string("cap_").size());
  }
  return words;
}

// With no more rights than the unit gives it (its capability bounding set, no new privileges), the
// service still connects with the DNS guard, answers the checklist and the report, and takes
// everything down again.
TEST(RealService, ConnectsWithinTheUnitsCapabilities) {
  if (programPath().empty()) GTEST_SKIP() << "tervik-service not built";
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
  std::string why;
  auto env = TunEnv::Create(1, &why);
  if (!env) GTEST_SKIP() << why;
  const std::string caps = UnitBoundingSet();
  ASSERT_THAT(caps, HasSubstr("+net_admin"));
  ASSERT_THAT(caps, ::testing::Not(HasSubstr("sys_admin")));

  net::testing::TempDir dir;
  RealService svc(*env, dir,
                  {"/usr/bin/setpriv", "--no-new-privs", "--bounding-set", caps, "--inh-caps", "-all", "--"});
  ASSERT_TRUE(svc.start("narrow.out")) << dir.read("narrow.out");
  // The rights really are narrowed: no CAP_SYS_ADMIN (bit 21) in the service's bounding set.
  std::ifstream st("/proc/" + std::to_string(svc.program().pid()) + "/status");
  std::string text((std::istreambuf_iterator<char>(st)), {});
  size_t bnd = text.find("CapBnd:\t");
  ASSERT_NE(bnd, std::string::npos);
  unsigned long long mask = std::stoull(text.substr(bnd + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ull << 21), 0u) << text.substr(bnd, 25);
  EXPECT_NE(mask & (1ull << 12), 0u) << "CAP_NET_ADMIN";

  ASSERT_EQ(svc.call("set_sub", env->SubscriptionURL()).Profiles.size(), 1u) << svc.log();
  ipc::Request set;
  set.Op = "set_settings";
  core::Settings settings = core::DefaultSettings();
  settings.DNSGuard = true;
  set.Settings = settings;
  svc.call(set);
  ipc::Response on = svc.call("connect");
  ASSERT_TRUE(on.Status);
  ASSERT_EQ(on.Status->State, "on") << on.Status->Error << "\n" << svc.log() << dir.read("narrow.out");
  std::string tables = env->client().In([] { return sysnet::testing::Run({"nft", "list", "tables"}).out; });
  EXPECT_THAT(tables, HasSubstr("tervik_dnsguard")) << svc.log();

  ipc::Request diag;
  diag.Op = "diag";
  ipc::Response report = svc.call(diag, 120s);
  EXPECT_FALSE(report.Text.empty());
  ipc::Request check;
  check.Op = "check";
  EXPECT_FALSE(svc.call(check, 120s).Check.empty());

  ipc::Response off = svc.call("disconnect");
  ASSERT_TRUE(off.Status);
  EXPECT_EQ(off.Status->State, "off");
  tables = env->client().In([] { return sysnet::testing::Run({"nft", "list", "tables"}).out; });
  EXPECT_THAT(tables, ::testing::Not(HasSubstr("tervik_dnsguard")));
  svc.program().signal(SIGTERM);
  EXPECT_EQ(svc.program().wait(30s), 0);
  svc.forget();
}

// Killed outright while "on": the engine dies with the service and its redirects go; the Valve
// bypass routes stay, listed in state.json. The next start removes them, says why it does not
// connect by itself although it was asked to, and starts no engine.
TEST(RealService, KilledWhileOnThenStartedAgain) {
  if (programPath().empty()) GTEST_SKIP() << "tervik-service not built";
  std::string why;
  auto env = TunEnv::Create(1, &why);
  if (!env) GTEST_SKIP() << why;
  const std::vector<std::string> showRoutes = {"-4", "route", "show", "table", "all"};
  const std::string routesBefore = env->client().IpOut(showRoutes);
  // Strict filtering on the client's link, which the tunnel loosens; IPv6 on, which it blocks.
  ASSERT_TRUE(env->client().Sysctl("net/ipv4/conf/all/rp_filter", "1"));
  ASSERT_TRUE(env->client().Sysctl("net/ipv6/conf/all/disable_ipv6", "0"));
  const std::vector<std::string> showRoutes6 = {"-6", "route", "show", "table", "all"};
  // A link-local address gets its local route only once duplicate detection has passed it.
  ASSERT_TRUE(net::testing::Eventually(
      [&] {
        return env->client().IpOut({"-6", "addr", "show", "tentative"}).empty();
      },
      std::chrono::seconds(10)));
  const std::string routes6Before = env->client().IpOut(showRoutes6);
  const std::string rulesBefore = env->client().IpOut({"rule", "show"});
  const std::string tablesBefore = env->Run({"nft", "list", "tables"}).out;
  auto rp = [&] {
    return env->In([] {
      std::ifstream f("/proc/sys/net/ipv4/conf/tv0/rp_filter");
      int v = -1;
      f >> v;
      return v;
    });
  };

  net::testing::TempDir dir;
  RealService svc(*env, dir);
  ASSERT_TRUE(svc.start("first.out")) << dir.read("first.out");
  const std::string resolvBefore = dir.read("resolv.conf");
  ASSERT_FALSE(resolvBefore.empty());
  ASSERT_EQ(svc.call("set_sub", env->SubscriptionURL()).Profiles.size(), 1u) << svc.log();
  // Connect by itself at start; the default presets keep Steam beside the tunnel, so the connect
  // lists Valve's bypass routes in state.json before it makes them.
  ipc::Request set;
  set.Op = "set_settings";
  core::Settings st = core::DefaultSettings();
  st.AutoConnect = true;
  set.Settings = st;
  ipc::Response stored = svc.call(set);
  ASSERT_TRUE(stored.Settings);
  ASSERT_TRUE(stored.Settings->AutoConnect);
  ASSERT_TRUE(stored.Settings->ValveDirect);

  ipc::Response on = svc.call("connect");
  ASSERT_TRUE(on.Status);
  ASSERT_EQ(on.Status->State, "on") << on.Status->Error << "\n" << svc.log();
  EXPECT_TRUE(env->HasNftTable());

  auto store = openStore(dir.file("data"), dir.file("key"));
  ASSERT_TRUE(store.ok()) << store.error().text();
  const auto listed = store->State().Routes;
  ASSERT_FALSE(listed.empty()) << "no bypass routes to leave behind";
  const std::string routesOn = env->client().IpOut(showRoutes);
  ASSERT_NE(routesOn, routesBefore);
  for (const auto& r : listed) EXPECT_THAT(routesOn, HasSubstr(r.Prefix + " via " + r.NextHop));
  const sysnet::TunnelRecord tunnel = store->State().Tunnel;
  EXPECT_EQ(tunnel.Routes, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(tunnel.Blocked, (std::vector<std::string>{"::/1", "8000::/1"}));
  EXPECT_EQ(tunnel.RPLink, "tv0");
  EXPECT_EQ(rp(), 2);
  // The system's resolver (the program's own copy of resolv.conf) points into the tunnel.
  EXPECT_EQ(tunnel.Resolver.Kind, "file");
  EXPECT_EQ(tunnel.Resolver.Text, resolvBefore);
  EXPECT_EQ(dir.read("resolv.conf"), tunnel.Resolver.Wrote);
  EXPECT_THAT(tunnel.Resolver.Wrote, HasSubstr("nameserver 172.19.0.2\n"));
  core::Session session = store->Session();
  EXPECT_TRUE(session.Want);
  EXPECT_TRUE(session.Running);
  const std::vector<int> engine = Descendants(svc.program().pid());
  ASSERT_GE(engine.size(), 2u) << "the launcher and v2ray";

  svc.program().signal(SIGKILL);
  int status = svc.program().wait(20s);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  svc.forget();

  // Nothing of the engine outlives the service.
  EXPECT_TRUE(Eventually(
      [&] {
        for (int pid : engine)
          if (!Gone(pid)) return false;
        return true;
      },
      15s))
      << "an engine process outlived the service";
  EXPECT_TRUE(Eventually([&] { return !env->HasNftTable(); }, 15s)) << "the redirects outlived the engine";
  // The adapter went with the engine; the bypass routes are what is left, as listed.
  const std::string routesLeft = env->client().IpOut(showRoutes);
  EXPECT_THAT(routesLeft, ::testing::Not(HasSubstr("dev tervik")));
  for (const auto& r : listed) EXPECT_THAT(routesLeft, HasSubstr(r.Prefix + " via " + r.NextHop));
  EXPECT_EQ(store->State().Routes, listed);
  EXPECT_TRUE(store->Session().Running);
  // The tunnel's blocks and filter change are the service's to take back, and still listed.
  EXPECT_THAT(env->client().IpOut(showRoutes6), HasSubstr("unreachable ::/1"));
  EXPECT_EQ(rp(), 2);
  EXPECT_EQ(store->State().Tunnel, tunnel);
  EXPECT_EQ(dir.read("resolv.conf"), tunnel.Resolver.Wrote);

  // The next start: the listed routes go before the socket answers, and no connect follows.
  ASSERT_TRUE(svc.start("second.out")) << dir.read("second.out");
  EXPECT_EQ(env->client().IpOut(showRoutes), routesBefore);
  EXPECT_TRUE(store->State().Routes.empty());
  EXPECT_EQ(env->client().IpOut(showRoutes6), routes6Before);
  EXPECT_EQ(rp(), 0);
  EXPECT_EQ(env->client().IpOut({"rule", "show"}), rulesBefore);
  EXPECT_EQ(env->Run({"nft", "list", "tables"}).out, tablesBefore);
  EXPECT_TRUE(store->State().Tunnel.empty());
  EXPECT_EQ(dir.read("resolv.conf"), resolvBefore);
  EXPECT_THAT(svc.log(), HasSubstr("убираю " + std::to_string(listed.size()) + " маршрутов прошлого запуска"));
  EXPECT_TRUE(Eventually(
      [&] {
        return svc.log().find("прошлый запуск не снял туннель (сбой или выключение питания): не подключаюсь сам") !=
               std::string::npos;
      },
      10s))
      << svc.log();
  // The decision is made before the loop's first tick: from here on it stays off.
  ipc::Status s;
  EXPECT_TRUE(net::testing::Never(
      [&] {
        s = svc.status();
        return s.State != "off" || s.Current.has_value();
      },
      1500ms))
      << s.State << ": " << s.Error;
  EXPECT_TRUE(Descendants(svc.program().pid()).empty()) << "an engine was started";
  EXPECT_FALSE(env->HasNftTable());
  // The stored session follows the decision: no engine running, no tunnel wanted (a later start
  // does not connect by itself either).
  EXPECT_TRUE(Eventually([&] { return !store->Session().Running; }, 10s));
  EXPECT_FALSE(store->Session().Want);

  svc.program().signal(SIGTERM);
  EXPECT_EQ(svc.program().wait(30s), 0);
  svc.forget();
}

// The engine and maker flags reach the daemon: in a namespace with a default route and nothing
// behind it, a connect starts the given program (a stand-in that keeps the configuration it is
// handed and fails), and the failure's report goes to the given maker host over HTTPS with the test
// CA.
TEST(RealService, EngineAndMakerFromTheCommandLine) {
  if (programPath().empty()) GTEST_SKIP() << "tervik-service not built";
  std::string why;
  auto ns = sysnet::testing::NetNs::Create(&why);
  if (!ns) GTEST_SKIP() << why;
  ASSERT_TRUE(ns->Veth("tv0", "tv1", "10.201.0.2/24"));
  ASSERT_TRUE(ns->Ip({"route", "add", "default", "via", "10.201.0.1"}));

  // The maker host and the subscription, served inside the namespace (its loopback is its own).
  std::mutex mu;
  std::vector<std::string> reports;
  const std::string id = "abc123def";
  const std::string link = "ss://" + std::string("Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw") + "@10.201.0.1:8388#one";
  auto server = ns->In([&] {
    auto s = std::make_unique<net::testing::HttpsServer>();
    s->server().Get("/s/" + id, [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(core::Base64Encode(link + "\n", core::Base64Alphabet::Standard, true), "text/plain");
    });
    s->server().Post("/app/report", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      reports.push_back(req.body);
      res.status = 204;
    });
    s->start();
    return s;
  });

  net::testing::TempDir dir;
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  const std::string kept = dir.file("config.json");
  std::vector<std::string> args = {programPath(),
                                   "debug",
                                   "--data",
                                   dir.file("data"),
                                   "--socket",
                                   dir.file("s.sock"),
                                   "--key",
                                   dir.file("key"),
                                   "--ca",
                                   net::testing::TestCA::Shared().caFile(),
                                   "--endpoints",
                                   dir.write("endpoints.json", R"({"steamAPI": "http://127.0.0.1:9",
                                   "connectivityHTTPS": "https://127.0.0.1:9/generate_204"})"),
                                   "--maker",
                                   host,
                                   "--engine",
                                   "/bin/sh",
                                   "--engine-arg",
                                   "-c",
                                   "--engine-arg",
                                   "cat > \"$0\"; echo stand-in engine gives up; exit 3",
                                   "--engine-arg",
                                   kept};
  auto prog = std::make_unique<Program>(ns->name(), args, dir.file("out"));
  auto call = [&](ipc::Request r) {
    auto got = ipc::Call(net::Context().WithTimeout(60s), r, dir.file("s.sock"));
    return got.ok() ? *got : ipc::Response{};
  };
  ipc::Request status;
  status.Op = "status";
  ASSERT_TRUE(Eventually([&] { return call(status).OK; }, 20s)) << dir.read("out");

  ipc::Request sub;
  sub.Op = "set_sub";
  sub.Sub = "https://" + host + "/s/" + id;
  ipc::Response added = call(sub);
  ASSERT_TRUE(added.OK) << added.Error;
  ASSERT_EQ(added.Profiles.size(), 1u);
  ipc::Request set;
  set.Op = "set_settings";
  core::Settings st = core::DefaultSettings();
  st.Presets.clear();  // no Valve routes in this namespace
  set.Settings = st;
  ASSERT_TRUE(call(set).OK);

  ipc::Request connect;
  connect.Op = "connect";
  ipc::Response failed = call(connect);
  ASSERT_TRUE(failed.Status);
  EXPECT_EQ(failed.Status->State, "error");
  // The stand-in was the engine: it got the configuration on its standard input.
  auto config = core::Json::parse(dir.read("config.json"), nullptr, false);
  EXPECT_TRUE(config.is_object() && config.contains("outbounds")) << dir.read("config.json");
  // The failure's report reached the maker host.
  EXPECT_TRUE(Eventually(
      [&] {
        std::lock_guard lk(mu);
        for (const auto& r : reports)
          if (r.find("\"kind\":\"fail\"") != std::string::npos) return true;
        return false;
      },
      20s))
      << dir.read("data/logs/service.log");

  prog->signal(SIGTERM);
  EXPECT_EQ(prog->wait(30s), 0);
  prog.reset();
  ns->InVoid([&] { server.reset(); });
}

}  // namespace
}  // namespace tervik::service
