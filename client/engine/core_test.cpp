// The engine process life cycle, driven by the stand-in engine: start errors, readiness, what the
// engine is handed, stopping, dying, and dialling errors that need no real proxy.
#include "client/engine/core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "client/engine/engine_testutil.h"
#include "client/net/testing/poll.h"
#include "client/net/testing/tempdir.h"

extern char** environ;

namespace tervik::engine {
namespace {

using namespace std::chrono_literals;
using tervik::core::Json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace t = tervik::engine::testing;

StartOptions Opts(Launcher l) {
  StartOptions o;
  o.launcher = std::move(l);
  o.readyTimeout = 10s;
  o.stopTimeout = 2s;
  return o;
}

std::string Cfg() { return t::Config({t::Freedom("direct"), t::Freedom("proxy-1"), t::Freedom("proxy-2")}); }

// Every test leaves no engine behind, reaped or not.
class CoreTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_THAT(t::Children(), IsEmpty()) << "a child process was left behind"; }
};

TEST(SplitHostPort, Table) {
  struct Case {
    std::string in, host;
    int port;  // -1: error
    std::string err;
  };
  const Case cases[] = {
      {"example.com:80", "example.com", 80, ""},
      {"1.2.3.4:0", "1.2.3.4", 0, ""},
      {"[::1]:443", "::1", 443, ""},
      {"host:65535", "host", 65535, ""},
      {"127.0.0.1", "", -1, "address 127.0.0.1: missing port in address"},
      {"example.com:http", "", -1, "address example.com:http: invalid port"},
      {"example.com:", "", -1, "address example.com:: invalid port"},
      {"example.com:65536", "", -1, "address example.com:65536: invalid port"},
      {"example.com:-1", "", -1, "address example.com:-1: invalid port"},
      {"::1:80", "", -1, "address ::1:80: too many colons in address"},
      {"[::1]", "", -1, "address [::1]: missing port in address"},
      {"[::1:80", "", -1, "address [::1:80: missing ']' in address"},
      {"[::1]:80:81", "", -1, "address [::1]:80:81: too many colons in address"},
      {"a]b:80", "", -1, "address a]b:80: unexpected ']' in address"},
      {":80", "", -1, "address :80: missing host in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.port < 0) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().text(), c.err) << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    }
  }
}

TEST_F(CoreTest, StartErrors) {
  struct Case {
    std::string name;
    Launcher launcher;
    std::string config;
    std::vector<std::string> tags;
    std::vector<std::string> want;  // pieces of the error text
    bool refused = false;           // the engine's "configuration refused", exit code 23
  };
  const Case cases[] = {
      // Both output streams reach the start error.
      {"engine rejects",
       t::Fake("fail"),
       Cfg(),
       {"direct"},
       {"Failed to start: main: failed to load config: fake rejection", "see above"},
       true},
      {"silent exit", t::Fake("quiet-exit"), Cfg(), {}, {"ядро завершилось при запуске (код 3)"}},
      {"silent refusal",
       {"/bin/sh", "-c", "cat >/dev/null; exit 23"},
       Cfg(),
       {},
       {"ядро завершилось при запуске (код 23)"},
       true},
      {"killed at start",
       {"/bin/sh", "-c", "cat >/dev/null; kill -9 $$"},
       Cfg(),
       {},
       {"ядро завершилось при запуске (сигнал 9)"}},
      {"no program",
       {"/nonexistent/engine", "run"},
       Cfg(),
       {},
       {"не удалось запустить ядро /nonexistent/engine", "No such file"}},
      {"no launcher", {}, Cfg(), {}, {"не задана программа ядра"}},
      {"unknown outbound", t::Fake("serve"), Cfg(), {"direct", "missing"}, {"в настройке ядра нет выхода \"missing\""}},
      {"not json", t::Fake("serve"), "{\"outbounds\": [", {}, {"настройка ядра не читается"}},
      {"not an object", t::Fake("serve"), "[1, 2]", {}, {"настройка ядра не читается: не объект JSON"}},
  };
  for (const auto& c : cases) {
    auto r = Core::Start(Context(), c.config, c.tags, Opts(c.launcher));
    ASSERT_FALSE(r.ok()) << c.name;
    for (const auto& w : c.want) EXPECT_THAT(r.error().text(), HasSubstr(w)) << c.name;
    EXPECT_EQ(r.error().Is(ErrRefused()), c.refused) << c.name;
    EXPECT_THAT(t::Children(), IsEmpty()) << c.name;
  }
}

TEST_F(CoreTest, StartErrorOfChattyEngineIsCut) {
  // The real engine prints a Go stack after its message; the error keeps the head.
  net::testing::TempDir dir;
  std::string script =
      dir.write("chatty.sh",
                "#!/bin/sh\ncat >/dev/null\necho 'panic: broken config'\n"
                "i=0; while [ $i -lt 500 ]; do echo \"goroutine frame $i\"; i=$((i+1)); done\nexit 2\n");
  chmod(script.c_str(), 0700);
  auto r = Core::Start(Context(), Cfg(), {}, Opts({script}));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), StartsWith("panic: broken config\n"));
  EXPECT_LE(r.error().text().size(), 1100u);
}

TEST_F(CoreTest, NeverReadyIsBoundedAndStopped) {
  // "hang" never reads its input either: a large configuration must not block the start.
  std::vector<Json> outs{t::Freedom("direct")};
  for (int i = 0; i < 3000; ++i) outs.push_back(t::Freedom("padding-outbound-number-" + std::to_string(i)));
  std::string big = t::Config(outs);
  ASSERT_GT(big.size(), 100000u);

  StartOptions o = Opts(t::Fake("hang"));
  o.readyTimeout = 300ms;
  auto r = Core::Start(Context(), big, {"direct"}, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "ядро не открыло входы за 300ms");

  // Inbounds that accept connections but not this instance's password are not ready either.
  o = Opts(t::Fake("deny"));
  o.readyTimeout = 300ms;
  r = Core::Start(Context(), Cfg(), {"direct"}, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "ядро не открыло входы за 300ms");

  // The caller's context bounds the start as well, and its error comes back as it is.
  net::CancelContext ctx = Context().WithTimeout(200ms);
  r = Core::Start(ctx, Cfg(), {}, Opts(t::Fake("hang")));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(net::ErrDeadline())) << r.error().text();

  net::CancelContext cancelled = Context().WithCancel();
  std::thread canceller([&] {
    // A caller that gives up later, mostly while the engine hangs; earlier ends it the same way.
    std::this_thread::sleep_for(100ms);
    cancelled.cancel();
  });
  r = Core::Start(cancelled, Cfg(), {}, Opts(t::Fake("hang")));
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(net::ErrCanceled())) << r.error().text();
}

TEST_F(CoreTest, PipeHeldByAGrandchildDoesNotHangTheStart) {
  // The launcher exits at once and leaves a process behind that keeps standard input open and never
  // reads it: a configuration larger than the pipe must not keep the start waiting on that process.
  std::vector<Json> outs{t::Freedom("direct")};
  for (int i = 0; i < 3000; ++i) outs.push_back(t::Freedom("padding-outbound-number-" + std::to_string(i)));
  std::string big = t::Config(outs);
  ASSERT_GT(big.size(), 150000u);

  net::testing::TempDir dir;
  std::string pidFile = dir.file("holder.pid");
  std::string script =
      dir.write("leaves-holder.sh",
                "#!/bin/sh\nexec 3<&0\nsleep 60 <&3 >/dev/null 2>&1 3<&- &\necho $! > " + pidFile + "\nexit 5\n");
  chmod(script.c_str(), 0700);
  auto holder = [&] {
    std::ifstream f(pidFile);
    int pid = 0;
    f >> pid;
    return pid;
  };

  auto started =
      std::async(std::launch::async, [&] { return Core::Start(Context(), big, {"direct"}, Opts({script})); });
  bool returned = started.wait_for(60s) == std::future_status::ready;
  // Without the holder the pipe breaks and any stuck write ends; stop it before looking further.
  (void)net::testing::Eventually([&] { return holder() != 0; }, 5s);
  if (int pid = holder(); pid > 0) kill(pid, SIGKILL);
  ASSERT_TRUE(returned) << "the start waited on the process holding its input";
  auto r = started.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "ядро завершилось при запуске (код 5)");
}

TEST_F(CoreTest, PortTakenMeanwhileIsRetried) {
  // A port handed to the engine can be taken before the engine binds it; the start tries fresh
  // ports a few times, and only then gives the engine's error.
  net::testing::TempDir dir;
  std::string runs = dir.file("runs");
  auto lines = [&] {
    std::ifstream f(runs);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return std::count(all.begin(), all.end(), '\n');
  };
  auto r = Core::Start(Context(), Cfg(), {"direct"}, Opts(t::Fake("busy", runs, "1")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(lines(), 2);
  EXPECT_TRUE((*r)->Close().ok());

  std::remove(runs.c_str());
  r = Core::Start(Context(), Cfg(), {"direct"}, Opts(t::Fake("busy", runs, "100")));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), HasSubstr("bind: address already in use"));
  EXPECT_EQ(lines(), 3);
}

TEST_F(CoreTest, ConfigurationHandedOver) {
  net::testing::TempDir dir;
  std::string rec = dir.file("config.json");
  Json cfg = Json::parse(Cfg());
  cfg["inbounds"].push_back(Json{{"tag", "tun-in"}, {"protocol", "dokodemo-door"}, {"port", 1}});
  cfg["routing"]["rules"].push_back(Json{{"type", "field"}, {"ip", {"10.0.0.0/8"}}, {"outboundTag", "direct"}});

  auto core = Core::Start(Context(), core::Dump(cfg), {"proxy-1", "proxy-2", "proxy-1"}, Opts(t::Fake("record", rec)));
  ASSERT_TRUE(core.ok()) << core.error().text();
  std::ifstream f(rec);
  Json got = Json::parse(f);

  // The configuration's own inbound stays first; one SOCKS inbound per distinct tag and one for "".
  ASSERT_EQ(got["inbounds"].size(), 4u);
  EXPECT_EQ(got["inbounds"][0]["tag"], "tun-in");
  std::set<std::string> users, ports;
  std::map<std::string, std::string> outOf;  // inbound tag -> outbound by the rules
  for (size_t i = 1; i < 4; ++i) {
    const Json& in = got["inbounds"][i];
    EXPECT_EQ(in["protocol"], "socks");
    EXPECT_EQ(in["listen"], "127.0.0.1");
    EXPECT_EQ(in["settings"]["auth"], "password");
    EXPECT_EQ(in["settings"]["udp"], false);
    ASSERT_EQ(in["settings"]["accounts"].size(), 1u);
    std::string user = in["settings"]["accounts"][0]["user"], pass = in["settings"]["accounts"][0]["pass"];
    EXPECT_EQ(user.size(), 32u);
    EXPECT_EQ(pass.size(), 32u);
    EXPECT_NE(user, pass);
    users.insert(user);
    ports.insert(in["port"].dump());
  }
  // One login for the instance, a port per inbound.
  EXPECT_EQ(users.size(), 1u);
  EXPECT_EQ(ports.size(), 3u);

  // Our rules lead, typed "field", then the configuration's own rule.
  const Json& rules = got["routing"]["rules"];
  ASSERT_EQ(rules.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(rules[i]["type"], "field");
    ASSERT_EQ(rules[i]["inboundTag"].size(), 1u);
    outOf[rules[i]["inboundTag"][0]] = rules[i]["outboundTag"];
  }
  EXPECT_EQ(rules[2]["ip"][0], "10.0.0.0/8");
  std::set<std::string> forced;
  for (const auto& [in, out] : outOf) forced.insert(out);
  EXPECT_EQ(forced, (std::set<std::string>{"proxy-1", "proxy-2"}));

  // A second instance gets credentials of its own.
  std::string rec2 = dir.file("again.json");
  auto again = Core::Start(Context(), core::Dump(cfg), {"proxy-1"}, Opts(t::Fake("record", rec2)));
  ASSERT_TRUE(again.ok());
  (*again)->Close();
  (*core)->Close();
  std::ifstream f2(rec2);
  Json second = Json::parse(f2);
  ASSERT_EQ(second["inbounds"].size(), 3u);
  EXPECT_EQ(users.count(second["inbounds"][1]["settings"]["accounts"][0]["user"].get<std::string>()), 0u);
  EXPECT_NE(second["inbounds"][1]["settings"]["accounts"][0]["pass"],
            got["inbounds"][1]["settings"]["accounts"][0]["pass"]);
}

// A built configuration goes to the engine byte for byte as the builder wrote it, with fresh dial
// inbounds for every profile, "direct" and the empty tag; each of them dials its own outbound.
TEST_F(CoreTest, BuiltConfigurationIsHandedOverAsWritten) {
  net::testing::TempDir dir;
  std::string rec = dir.file("config.json");
  core::BuildInput in;
  for (std::string id : {"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc"}) {
    core::Profile p;
    p.ID = id;
    p.Outbound = Json{{"protocol", "freedom"}};
    in.Profiles.push_back(p);
  }
  in.Settings = core::DefaultSettings();
  auto started = Core::Start(Context(), in, Opts(t::Fake("record", rec)));
  ASSERT_TRUE(started.ok()) << started.error().text();
  std::ifstream f(rec);
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, started->built.JSON);
  ASSERT_EQ(started->built.Dials.size(), 5u);
  Json cfg = Json::parse(got);
  const Json& accounts = cfg["inbounds"][0]["settings"]["accounts"][0];
  EXPECT_EQ(accounts["user"].get<std::string>().size(), 32u);

  for (const std::string tag : {"", "direct", "h-00", "h-01", "h-02"}) {
    auto ctx = Context().WithTimeout(5s);
    auto c = started->core->Dial(ctx, tag, "127.0.0.1:9");
    EXPECT_TRUE(c.ok()) << tag << ": " << c.error().text();
  }
  EXPECT_TRUE(started->core->Close().ok());

  // Another start, other login and ports.
  auto again = Core::Start(Context(), in, Opts(t::Fake("serve")));
  ASSERT_TRUE(again.ok()) << again.error().text();
  Json second = Json::parse(again->built.JSON);
  EXPECT_NE(second["inbounds"][0]["settings"]["accounts"][0]["pass"], accounts["pass"]);
  EXPECT_NE(again->built.Dials, started->built.Dials);
  EXPECT_TRUE(again->core->Close().ok());
}

// A port taken before the engine binds it: the configuration is written again with fresh ports.
TEST_F(CoreTest, BuiltConfigurationWithAPortTakenIsWrittenAnew) {
  net::testing::TempDir dir;
  std::string runs = dir.file("runs");
  core::BuildInput in;
  core::Profile p;
  p.ID = "aaaaaaaaaa";
  p.Outbound = Json{{"protocol", "freedom"}};
  in.Profiles = {p};
  in.Settings = core::DefaultSettings();
  auto r = Core::Start(Context(), in, Opts(t::Fake("busy", runs, "1")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::ifstream f(runs);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2);
  EXPECT_TRUE(r->core->Close().ok());
}

TEST_F(CoreTest, RoutingWithoutRulesOrAtAll) {
  net::testing::TempDir dir;
  for (std::string routing : {"null", "{\"rules\": null}", "absent"}) {
    std::string rec = dir.file("config.json");
    Json cfg{{"outbounds", {t::Freedom("direct")}}};
    if (routing != "absent") cfg["routing"] = Json::parse(routing);
    auto core = Core::Start(Context(), core::Dump(cfg), {"direct"}, Opts(t::Fake("record", rec)));
    ASSERT_TRUE(core.ok()) << routing << ": " << core.error().text();
    (*core)->Close();
    std::ifstream f(rec);
    Json got = Json::parse(f);
    ASSERT_EQ(got["routing"]["rules"].size(), 1u) << routing;
    EXPECT_EQ(got["routing"]["rules"][0]["outboundTag"], "direct");
    EXPECT_EQ(got["inbounds"].size(), 2u);
  }
}

TEST_F(CoreTest, EngineGetsOnlyItsPipes) {
  // A descriptor some library left inheritable must not reach the engine, and the configuration
  // (with the inbounds' passwords) goes through a pipe, never the command line.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto r = Core::Start(Context(), Cfg(), {"direct"}, Opts(t::Fake("serve")));
  close(leaky);
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto core = *r;
  const std::string proc = "/proc/" + std::to_string(core->Pid());

  std::ifstream cmd(proc + "/cmdline");
  std::string cmdline((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
  std::string want;
  for (const auto& a : t::Fake("serve")) want += a + '\0';
  EXPECT_EQ(cmdline, want);

  std::map<int, std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // A connection the engine closed between the listing and the look is no inherited descriptor.
    if (!ec) fds[std::stoi(e.path().filename().string())] = target;
  }
  ASSERT_TRUE(fds.count(0) && fds.count(1) && fds.count(2));
  EXPECT_THAT(fds[0], StartsWith("pipe:"));
  EXPECT_THAT(fds[1], StartsWith("pipe:"));
  EXPECT_EQ(fds[1], fds[2]) << "both output streams go to one pipe";
  EXPECT_NE(fds[0], fds[1]);
  for (const auto& [fd, target] : fds) {
    if (fd > 2) {
      EXPECT_THAT(target, StartsWith("socket:")) << "fd " << fd << " leaked: " << target;
    }
  }
  EXPECT_TRUE(core->Close().ok());
}

// The engine runs under the guard's group (its user stays root), reads its geo files from the
// service's folder, and none of the service's settings under the engine's own prefix reach it.
TEST_F(CoreTest, EngineRunsUnderItsGroupWithItsAssetFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "taking another group needs root";
  struct Env {
    const char* name;
    const char* value;
  };
  const Env stray[] = {
      {"xray.location.asset", "/tmp/stray"}, {"XRAY_LOCATION_ASSET", "/tmp/stray"}, {"xray.tun.fd", "3"}};
  for (const Env& e : stray) setenv(e.name, e.value, 1);
  StartOptions o = Opts(t::Fake("serve"));
  o.assetDir = "/usr/lib/tervik-test";
  constexpr uint32_t kGroup = 0x5a5a;
  o.group = kGroup;
  auto r = Core::Start(Context(), Cfg(), {"direct"}, o);
  for (const Env& e : stray) unsetenv(e.name);
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto core = *r;
  const std::string proc = "/proc/" + std::to_string(core->Pid());

  std::ifstream envf(proc + "/environ");
  std::string env((std::istreambuf_iterator<char>(envf)), std::istreambuf_iterator<char>());
  std::vector<std::string> vars;
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    vars.push_back(env.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_THAT(vars, ::testing::Contains("XRAY_LOCATION_ASSET=/usr/lib/tervik-test"));
  for (const std::string& v : vars) {
    EXPECT_THAT(v, ::testing::Not(HasSubstr("/tmp/stray"))) << v;
    EXPECT_THAT(v, ::testing::Not(StartsWith("xray.tun.fd"))) << v;
  }
  EXPECT_THAT(vars, ::testing::Contains(StartsWith("PATH=")));

  std::ifstream st(proc + "/status");
  std::map<std::string, std::string> status;
  for (std::string line; std::getline(st, line);) {
    size_t colon = line.find(':');
    if (colon != std::string::npos) status[line.substr(0, colon)] = line.substr(colon + 1);
  }
  const std::string g = std::to_string(kGroup);
  EXPECT_EQ(status["Gid"], "\t" + g + "\t" + g + "\t" + g + "\t" + g);
  EXPECT_EQ(status["Groups"].find_first_not_of(" \t"), std::string::npos)
      << "supplementary groups:" << status["Groups"];
  EXPECT_EQ(status["Uid"], "\t0\t0\t0\t0");
  EXPECT_TRUE(core->Close().ok());
}

TEST_F(CoreTest, CloseIsIdempotentAndStopsEverything) {
  auto r = Core::Start(Context(), Cfg(), {"direct"}, Opts(t::Fake("serve")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto core = *r;
  int pid = core->Pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(core->Running());
  EXPECT_TRUE(core->Close().ok());
  EXPECT_FALSE(t::Alive(pid));
  EXPECT_TRUE(core->Close().ok());
  EXPECT_FALSE(core->Running());
  EXPECT_EQ(core->Pid(), 0);
  for (std::string tag : {"direct", ""}) {
    auto c = core->Dial(Context(), tag, "example.com:80");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), ErrStopped());
    EXPECT_EQ(c.error().text(), "ядро остановлено");
  }
}

TEST_F(CoreTest, EngineIgnoringTerminationIsKilled) {
  StartOptions o = Opts(t::Fake("stubborn"));
  o.stopTimeout = 200ms;
  auto core = Core::Start(Context(), Cfg(), {}, o);
  ASSERT_TRUE(core.ok()) << core.error().text();
  int pid = (*core)->Pid();
  Error e = (*core)->Close();
  EXPECT_EQ(e.text(), "ядро не остановилось по сигналу и было убито");
  EXPECT_FALSE(t::Alive(pid));
}

TEST_F(CoreTest, EngineDyingMidRun) {
  auto r = Core::Start(Context(), Cfg(), {"direct"}, Opts(t::Fake("crash")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto core = *r;
  ASSERT_TRUE(net::testing::Eventually([&] { return !core->Running(); }));
  auto c = core->Dial(Context(), "direct", "example.com:80");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), ErrStopped());
  // The owner's Close still reaps it and learns how it ended.
  EXPECT_EQ(core->Close().text(), "ядро завершилось само (код 3)");
  EXPECT_TRUE(core->Close().ok());
}

TEST_F(CoreTest, DialRejectsBadAddressesBeforeDialling) {
  net::testing::TempDir dir;
  std::string rec = dir.file("config.json");
  auto r = Core::Start(Context(), Cfg(), {"direct"}, Opts(t::Fake("record", rec)));
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto core = *r;
  auto conns = [&] {
    std::ifstream f(rec + ".conns");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return std::count(all.begin(), all.end(), '\n');
  };
  // The readiness check has connected once to each inbound; let those land.
  (void)net::testing::Eventually([&] { return conns() >= 2; }, 5s);
  long before = conns();
  ASSERT_EQ(before, 2);
  for (std::string bad : {"example.com", "example.com:http", "[::1"}) {
    auto c = core->Dial(Context(), "direct", bad);
    ASSERT_FALSE(c.ok()) << bad;
    EXPECT_EQ(c.error().text(), SplitHostPort(bad).error().text());
  }
  auto c = core->Dial(Context(), "not-started", "example.com:80");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "нет входа для выхода \"not-started\"");
  EXPECT_TRUE(net::testing::Never([&] { return conns() != before; }, 200ms));
  EXPECT_TRUE(core->Close().ok());
}

TEST_F(CoreTest, DialSendsHostsAsTheyAre) {
  // Names go to the engine unresolved (the far side resolves them); IP literals go as addresses.
  net::testing::TempDir dir;
  std::string log = dir.file("requests");
  auto r = Core::Start(Context(), Cfg(), {"direct"}, Opts(t::Fake("socks", log)));
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto core = *r;
  const std::pair<std::string, std::string> cases[] = {
      {"example.invalid:443", "3 example.invalid 443"},
      {"localhost:80", "3 localhost 80"},
      {"10.1.2.3:8080", "1 10.1.2.3 8080"},
      {"[2001:db8::1]:53", "4 2001:db8::1 53"},
  };
  std::string want;
  for (const auto& [addr, line] : cases) {
    auto c = core->Dial(Context().WithTimeout(10s), "direct", addr);
    ASSERT_TRUE(c.ok()) << addr << ": " << c.error().text();
    ASSERT_TRUE(c->WriteAll(Context().WithTimeout(10s), "echo").ok());
    auto got = c->Read(Context().WithTimeout(10s));
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, "echo") << addr;
    want += line + "\n";
  }
  std::ifstream f(log);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, want);
  EXPECT_TRUE(core->Close().ok());
}

TEST_F(CoreTest, DialHonoursTheContext) {
  // The stand-in accepts and then never answers the SOCKS greeting.
  auto r = Core::Start(Context(), Cfg(), {"direct"}, Opts(t::Fake("mute")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto core = *r;

  auto c = core->Dial(Context().WithTimeout(200ms), "direct", "example.com:80");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(net::ErrDeadline())) << c.error().text();

  net::CancelContext ctx = Context().WithCancel();
  std::thread canceller([&] {
    // A caller that gives up later, mostly while the greeting goes unanswered; earlier ends it the
    // same way.
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  c = core->Dial(ctx, "", "example.com:80");
  canceller.join();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(net::ErrCanceled())) << c.error().text();

  c = core->Dial(ctx, "", "example.com:80");  // already ended: nothing is tried
  EXPECT_TRUE(c.error().Is(net::ErrCanceled()));
  EXPECT_TRUE(core->Close().ok());
}

TEST_F(CoreTest, EngineEndsWithTheService) {
  // A stand-in service starts an engine and is then killed outright, as a crash would.
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  Launcher fake = t::Fake("serve");
  std::vector<std::string> args{t::HostProgram()};
  args.insert(args.end(), fake.begin(), fake.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t host;
  ASSERT_EQ(posix_spawn(&host, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  std::string cfg = Cfg();
  ASSERT_EQ(write(in[1], cfg.data(), cfg.size()), static_cast<ssize_t>(cfg.size()));
  close(in[1]);
  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  close(out[0]);
  int engine = atoi(line.c_str());
  ASSERT_GT(engine, 0) << line;
  ASSERT_TRUE(t::Alive(engine));

  kill(host, SIGKILL);
  waitpid(host, nullptr, 0);
  // The orphan is reaped by whoever adopts it; gone or a zombie both mean it stopped.
  const bool stopped = net::testing::Eventually([&] {
    std::ifstream f("/proc/" + std::to_string(engine) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = s.rfind(')');
    return s.empty() || (p != std::string::npos && p + 2 < s.size() && s[p + 2] == 'Z');
  });
  EXPECT_TRUE(stopped) << "engine " << engine << " outlived its service";
  if (!stopped) kill(engine, SIGKILL);
}

TEST_F(CoreTest, ConcurrentStartsGetPortsOfTheirOwn) {
  // A measuring run starts engines while the tunnel's runs; each must bind all of its inbounds.
  constexpr int kCores = 8;
  std::vector<std::shared_ptr<Core>> cores(kCores);
  std::vector<std::string> errors(kCores);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCores; ++i) {
    threads.emplace_back([&, i] {
      auto r = Core::Start(Context(), Cfg(), {"direct", "proxy-1", "proxy-2"}, Opts(t::Fake("serve")));
      if (r.ok()) {
        cores[i] = *r;
      } else {
        errors[i] = r.error().text();
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int> pids;
  for (int i = 0; i < kCores; ++i) {
    ASSERT_TRUE(cores[i]) << errors[i];
    EXPECT_TRUE(cores[i]->Running());
    pids.insert(cores[i]->Pid());
  }
  EXPECT_EQ(pids.size(), static_cast<size_t>(kCores));
  for (auto& c : cores) EXPECT_TRUE(c->Close().ok());
}

TEST_F(CoreTest, StartFromShortLivedThreadSurvivesIt) {
  // The death signal follows the forking thread; a Core started on a task thread must outlive it.
  std::shared_ptr<Core> core;
  std::thread([&] {
    auto r = Core::Start(Context(), Cfg(), {}, Opts(t::Fake("serve")));
    if (r.ok()) core = *r;
  }).join();
  ASSERT_TRUE(core);
  EXPECT_TRUE(net::testing::Never([&] { return !core->Running(); }, 300ms));
  EXPECT_TRUE(core->Close().ok());
}

TEST(FindXray, BesideTheServiceFirstThenOnPath) {
  net::testing::TempDir beside, onPath;
  auto make = [](const std::string& dir) {
    std::string p = dir + "/xray";
    std::ofstream(p) << "#!/bin/sh\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  };
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", ("/nonexistent:" + onPath.path()).c_str(), 1);
  EXPECT_FALSE(FindXray(beside.path()).has_value());
  make(onPath.path());
  ASSERT_TRUE(FindXray(beside.path()).has_value());
  EXPECT_EQ(FindXray(beside.path())->at(0), onPath.path() + "/xray");
  make(beside.path());
  EXPECT_EQ(FindXray(beside.path())->at(0), beside.path() + "/xray");
  setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
}  // namespace tervik::engine
