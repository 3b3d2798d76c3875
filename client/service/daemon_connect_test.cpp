// The connect and the teardown against the fake network layer, the stand-in engine and a loopback
// probe: the tunnel's DNS address points at a DNS stand-in that names "localhost", and the probe URL
// at a loopback HTTPS server whose answer each test chooses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "client/core/subscription.h"
#include "client/core/valve.h"
#include "client/engine/engine_testutil.h"
#include "client/net/testing/dns.h"
#include "client/net/text.h"
#include "client/net/testing/poll.h"
#include "client/net/testing/servers.h"
#include "client/service/daemon.h"
#include "client/service/daemon_testutil.h"

namespace tervik::service {
namespace {

using namespace std::chrono_literals;
using net::testing::Eventually;
using testing::DaemonEnv;
using testing::DaemonPeer;
using ::testing::HasSubstr;

constexpr const char* kDirect = "Туннель не заработал, вернул прямой интернет: ";
const std::vector<std::string> kRelays = {"155.133.226.5", "162.254.197.40", "203.0.113.9"};

// How the probe host answers.
enum class Answer { NoContent, Ok, Hang };

// The loopback world one daemon connects through.
class Bench {
 public:
  explicit Bench(net::testing::DnsNames names = {{"localhost", {"127.0.0.1"}}}) : dns(std::move(names)) {
    https.server().Get("/generate_204", [this](const httplib::Request&, httplib::Response& res) {
      Answer a = answerNow();
      if (a == Answer::Hang) {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait_for(lk, 5s, [&] { return released_; });
        res.status = 204;
        return;
      }
      res.status = a == Answer::NoContent ? 204 : 200;
    });
    https.start();
    // Roomy enough that a loaded machine still finishes a loopback probe inside one verification.
    env.timings.candidateFirst = 800ms;
    env.timings.candidateNext = 500ms;
    env.timings.probe = 1s;
    env.timings.probeGap = 20ms;
    env.timings.closeCore = 3s;
    env.timings.backoffFirst = 10ms;
    env.timings.backoffMax = 160ms;
    launcher = engine::testing::Fake("serve");
    env.adjust = [this](Deps& d) {
      d.endpoints.tunnelDNS = dns.address();
      d.endpoints.connectivityHTTPS = "https://localhost:" + std::to_string(https.port()) + "/generate_204";
      d.engine.launcher = launcher;
      d.engine.readyTimeout = 1s;
      d.engine.stopTimeout = 1s;
      if (exitSeam) d.exit = exitSeam;
    };
  }
  ~Bench() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    if (d) {
      {
        DaemonPeer peer(*d);
        peer.teardown();
      }
      d.reset();
    }
    https.stop();
  }

  // Stores the sample subscription (three machines), then builds the daemon.
  std::vector<core::Profile> start(std::function<void(core::Settings&)> edit = nullptr,
                                   std::vector<core::Profile> profiles = {}) {
    if (profiles.empty()) profiles = core::Parse(testing::SampleLinks()).first;
    secret s;
    // No address: the loop's refresh stays at home.
    s.Profiles = profiles;
    EXPECT_TRUE(env.store.SaveSecret(s).ok());
    core::Settings set = env.store.Settings();
    if (edit) edit(set);
    EXPECT_TRUE(env.store.SaveSettings(set).ok());
    d = env.make();
    return profiles;
  }

  // How the probe answers for the profile the engine was started with.
  void answer(std::function<Answer(const std::string& pick)> f) {
    std::lock_guard<std::mutex> lk(mu_);
    answer_ = std::move(f);
  }

  DaemonPeer peer() { return DaemonPeer(*d); }

  // Nothing of the tunnel remains: no engine child, no route, an empty route state.
  void expectNothingLeft() {
    EXPECT_TRUE(Eventually([] { return engine::testing::Children().empty(); })) << "an engine outlived it";
    EXPECT_TRUE(env.network.Installed().empty());
    EXPECT_TRUE(env.store.State().Routes.empty());
    EXPECT_EQ(peer().enginePid(), 0);
  }

  DaemonEnv env;
  net::testing::DnsStandIn dns;
  net::testing::HttpsServer https;
  engine::Launcher launcher;
  std::function<void(int)> exitSeam;
  std::unique_ptr<Daemon> d;

 private:
  Answer answerNow() {
    std::function<Answer(const std::string&)> f;
    {
      std::lock_guard<std::mutex> lk(mu_);
      f = answer_;
    }
    // Outside our lock: the daemon's own lock is taken to read the running configuration.
    return f ? f(DaemonPeer(*d).built().PickID) : Answer::NoContent;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::function<Answer(const std::string&)> answer_;
};

std::vector<std::string> routeLines(const sysnet::FakeNetwork& n, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& l : n.Lines()) {
    if (l.rfind(kind, 0) == 0) out.push_back(l);
  }
  return out;
}

TEST(Connect, AutoGoesOnToTheThirdCandidateWhenTheFirstTwoCarryNothing) {
  Bench b;
  std::mutex mu;
  std::vector<std::string> tried;
  b.answer([&](const std::string& pick) {
    std::lock_guard<std::mutex> lk(mu);
    if (std::find(tried.begin(), tried.end(), pick) == tried.end()) tried.push_back(pick);
    return tried.size() >= 3 && pick == tried[2] ? Answer::NoContent : Answer::Ok;
  });
  b.start([](core::Settings& s) { s.ValveDirect = true; });
  b.peer().setRelays(kRelays);
  b.peer().setWant(true);
  size_t nets = core::PrefixStrings(core::ValveNets(kRelays)).size();

  EXPECT_TRUE(b.peer().connect().ok());
  ipc::Status st = b.d->status();
  EXPECT_EQ(st.State, "on") << st.Error;
  ASSERT_EQ(tried.size(), 3u);
  ASSERT_TRUE(st.Current.has_value());
  EXPECT_EQ(st.Current->ID, tried[2]);
  EXPECT_TRUE(st.Current->Auto);
  EXPECT_TRUE(st.Healthy);
  EXPECT_EQ(st.Valve, int64_t(nets));
  EXPECT_TRUE(b.peer().sickUntil(tried[0]).has_value());
  EXPECT_TRUE(b.peer().sickUntil(tried[1]).has_value());
  EXPECT_FALSE(b.peer().sickUntil(tried[2]).has_value());
  // The Valve routes are added once and reused by every candidate.
  EXPECT_EQ(routeLines(b.env.network, "AddBypass").size(), nets);
  EXPECT_TRUE(routeLines(b.env.network, "RemoveBypass").empty());
  EXPECT_EQ(b.env.store.State().Routes.size(), nets);
  // Only the winner's engine runs.
  int pid = b.peer().enginePid();
  EXPECT_GT(pid, 0);
  EXPECT_EQ(engine::testing::Children(), std::vector<int>{pid});
  core::Session s = b.env.store.Session();
  EXPECT_TRUE(s.Want);
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.Fails, 0);
  EXPECT_THAT(b.env.logText(), HasSubstr("подключён: " + b.peer().profileName(tried[2])));

  b.d->Handle([] {
    ipc::Request r;
    r.Op = "disconnect";
    return r;
  }());
  EXPECT_EQ(b.d->status().State, "off");
  b.expectNothingLeft();
  EXPECT_FALSE(b.env.store.Session().Running);
}

// A tunnel that carries nothing is given up for the direct internet; the text says why.
TEST(Connect, ASelectedProfileThatCarriesNothingReturnsTheDirectInternet) {
  struct Case {
    const char* name;
    Answer answer;
    bool knownName;  // the DNS stand-in knows the probe host
    std::string cause;
    bool exact;
    // The link the machine routes the probe host through; the tunnel's device when empty.
    std::string via = "";
  };
  const Case cases[] = {
      {"answers 200", Answer::Ok, true, "через профиль ничего не идёт: HTTP: ответ 200", true},
      {"hangs", Answer::Hang, true, "через профиль ничего не идёт: HTTP: ", false},
      {"NXDOMAIN", Answer::NoContent, false, "через профиль ничего не идёт: DNS: ", false},
      // The engine answers, but programs' traffic would pass it by.
      {"routed around the tunnel", Answer::NoContent, true, "через профиль ничего не идёт: HTTP: ", false, "eth0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b(c.knownName ? net::testing::DnsNames{{"localhost", {"127.0.0.1"}}} : net::testing::DnsNames{});
    b.answer([&](const std::string&) { return c.answer; });
    if (!c.via.empty()) b.env.network.SetRouteFor("127.0.0.1", c.via);
    auto profiles = core::Parse(testing::SampleLinks()).first;
    b.start(
        [&](core::Settings& s) {
          s.ValveDirect = true;
          s.Selected = profiles[1].ID;
        },
        profiles);
    b.peer().setRelays(kRelays);
    b.peer().setWant(true);

    // "status" answers while the connect runs.
    std::atomic<bool> done{false};
    auto connect = std::async(std::launch::async, [&] {
      net::Error e = b.peer().connect();
      done = true;
      return e;
    });
    net::Duration worst{};
    while (!done) {
      auto t0 = Clock::now();
      (void)b.d->status();
      worst = std::max(worst, Clock::now() - t0);
      std::this_thread::sleep_for(5ms);  // the pace of a window asking
    }
    net::Error e = connect.get();
    EXPECT_FALSE(e.ok());
    EXPECT_LT(worst, 500ms) << "status waited for the connect";

    ipc::Status st = b.d->status();
    EXPECT_EQ(st.State, "error");
    if (c.exact) {
      EXPECT_EQ(st.Error, kDirect + c.cause);
    } else {
      EXPECT_THAT(st.Error, ::testing::StartsWith(kDirect + c.cause));
    }
    if (!c.via.empty()) {
      EXPECT_THAT(st.Error, HasSubstr("трафик идёт мимо туннеля: маршрут к 127.0.0.1 ведёт через \"eth0\""));
    }
    EXPECT_FALSE(b.peer().want());
    EXPECT_EQ(b.peer().fails(), 1);
    EXPECT_EQ(b.env.store.Session().Fails, 1);
    EXPECT_FALSE(b.env.store.Session().Want);
    EXPECT_EQ(b.peer().backoff(), net::Duration::zero()) << "no retry after the direct internet";
    EXPECT_TRUE(b.peer().sickUntil(profiles[1].ID).has_value());
    EXPECT_THAT(b.env.logText(), HasSubstr(kDirect));
    b.expectNothingLeft();
  }
}

// Failures before a candidate could be verified keep the wish and are retried.
TEST(Connect, StepsThatFailBeforeVerificationKeepTheWishAndLeaveNothing) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> setup;
    std::vector<core::Profile> profiles;  // the sample subscription when empty
    std::string message;                  // exact, or the start of it when prefix
    bool prefix;
  };
  core::Profile exitOnly = core::Parse(testing::SampleLinks()).first.at(0);
  exitOnly.Exit = true;
  const Case cases[] = {
      {"engine prints garbage and exits",
       [](Bench& b) {
         b.launcher = {"/bin/sh", "-c", "cat >/dev/null; echo 'panic: fake crash'; exit 2"};
       },
       {},
       "ядро не запустилось: panic: fake crash",
       false},
      {"engine exits without a word",
       [](Bench& b) { b.launcher = engine::testing::Fake("quiet-exit"); },
       {},
       "ядро не запустилось: ",
       true},
      {"engine never becomes ready",
       [](Bench& b) { b.launcher = engine::testing::Fake("hang"); },
       {},
       "ядро не запустилось: ",
       true},
      {"no engine program",
       [](Bench& b) { b.launcher = {}; },
       {},
       "ядро не запустилось: не найдена программа ядра xray: искал в ",
       true},
      {"only exit-country profiles", nullptr, {exitOnly}, "нет профилей машин", false},
      {"no network", [](Bench& b) { b.env.network.SetDefaultRoute(sysnet::ErrNoNetwork()); }, {}, "нет сети", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    if (c.setup) c.setup(b);
    b.start([](core::Settings& s) { s.ValveDirect = true; }, c.profiles);
    b.peer().setRelays(kRelays);
    b.peer().setWant(true);
    net::Error e = b.peer().connect();
    EXPECT_FALSE(e.ok());
    ipc::Status st = b.d->status();
    EXPECT_EQ(st.State, "error");
    if (c.prefix) {
      EXPECT_THAT(st.Error, ::testing::StartsWith(c.message));
    } else {
      EXPECT_EQ(st.Error, c.message);
    }
    EXPECT_EQ(e.text(), st.Error);
    EXPECT_TRUE(b.peer().want());
    EXPECT_EQ(b.peer().fails(), 0);
    EXPECT_EQ(b.peer().backoff(), 10ms);
    EXPECT_THAT(b.env.logText(), HasSubstr("не подключился: " + st.Error + "; снова через 10ms"));
    EXPECT_FALSE(b.env.store.Session().Running);
    b.expectNothingLeft();
  }
}

// What the engine refuses now it will refuse at every retry: the reason is shown, the wish to
// connect ends, and no back-off follows.
TEST(Connect, WhatTheEngineRefusesIsNotRetried) {
  core::Profile broken = core::Parse(testing::SampleLinks()).first.at(2);
  broken.Unusable = "открытый ключ REALITY неверен";
  struct Case {
    const char* name;
    std::function<void(Bench&)> setup;
    std::function<void(core::Settings&, const std::vector<core::Profile>&)> select;
    std::vector<core::Profile> profiles;  // the sample subscription when empty
    std::string message;                  // the start of the error
  };
  const Case cases[] = {
      {"the engine exits with code 23",
       [](Bench& b) { b.launcher = engine::testing::Fake("fail"); },
       nullptr,
       {},
       "ядро отвергло настройку: Fake engine 1.0\nFailed to start: main: failed to load config: fake rejection"},
      {"the selected profile is one it would refuse",
       nullptr,
       [](core::Settings& s, const std::vector<core::Profile>& p) { s.Selected = p.at(1).ID; },
       {core::Parse(testing::SampleLinks()).first.at(0), broken},
       "профиль нельзя использовать: открытый ключ REALITY неверен"},
      {"auto with none it would take", nullptr, nullptr, {broken}, "нет профилей, которые примет ядро"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    if (c.setup) c.setup(b);
    std::vector<core::Profile> profiles = c.profiles;
    if (profiles.empty()) profiles = core::Parse(testing::SampleLinks()).first;
    b.start(
        [&](core::Settings& s) {
          if (c.select) c.select(s, profiles);
        },
        profiles);
    b.peer().setWant(true);
    net::Error e = b.peer().connect();
    ipc::Status st = b.d->status();
    EXPECT_EQ(st.State, "error");
    EXPECT_THAT(st.Error, ::testing::StartsWith(c.message));
    EXPECT_EQ(e.text(), st.Error);
    EXPECT_FALSE(b.peer().want());
    EXPECT_EQ(b.peer().backoff(), net::Duration::zero());
    EXPECT_THAT(b.env.logText(), ::testing::Not(HasSubstr("снова через")));
    b.expectNothingLeft();
  }
}

TEST(Connect, NoSubscriptionIsAFailedStep) {
  Bench b;
  b.d = b.env.make();
  b.peer().setWant(true);
  EXPECT_EQ(b.peer().connect().text(), "нет подписки");
  EXPECT_EQ(b.d->status().Error, "нет подписки");
  EXPECT_TRUE(b.peer().want());
}

// The delay between failed connects doubles up to its ceiling and starts over after a success.
TEST(Connect, BackoffDoublesToItsCeilingAndASuccessResetsIt) {
  Bench b;
  b.env.network.SetDefaultRoute(sysnet::ErrNoNetwork());
  b.start();
  b.peer().setWant(true);
  std::vector<net::Duration> delays;
  for (int i = 0; i < 6; ++i) {
    auto before = Clock::now();
    EXPECT_EQ(b.peer().connect().text(), "нет сети");
    delays.push_back(b.peer().backoff());
    EXPECT_GE(b.peer().nextTry(), before + delays.back());
  }
  EXPECT_EQ(delays, (std::vector<net::Duration>{10ms, 20ms, 40ms, 80ms, 160ms, 160ms}));
  EXPECT_THAT(b.env.logText(), HasSubstr("не подключился: нет сети; снова через 10ms"));
  EXPECT_THAT(b.env.logText(), HasSubstr("не подключился: нет сети; снова через 160ms"));

  b.env.network.SetDefaultRoute(sysnet::Route{2, 2, "eth0", "192.168.1.1"});
  EXPECT_TRUE(b.peer().connect().ok());
  EXPECT_EQ(b.peer().backoff(), net::Duration::zero());
  b.env.network.SetDefaultRoute(sysnet::ErrNoNetwork());
  EXPECT_FALSE(b.peer().connect().ok());
  EXPECT_EQ(b.peer().backoff(), 10ms);
  b.expectNothingLeft();
}

// The loop retries a wanted tunnel after the delay on its own.
TEST(Connect, TheLoopRetriesAfterTheDelay) {
  Bench b;
  b.env.network.SetDefaultRoute(sysnet::ErrNoNetwork());
  b.start();
  b.peer().setWant(true);
  net::CancelContext ctx = net::Context().WithCancel();
  std::thread loop([&] { b.d->Run(ctx); });
  EXPECT_TRUE(Eventually([&] { return b.peer().backoff() >= 40ms; }));
  b.env.network.SetDefaultRoute(sysnet::Route{2, 2, "eth0", "192.168.1.1"});
  EXPECT_TRUE(Eventually([&] { return b.d->status().State == "on"; }));
  EXPECT_TRUE(Eventually([&] { return b.peer().backoff() == net::Duration::zero(); }));
  ctx.cancel();
  loop.join();
  b.expectNothingLeft();
}

TEST(Connect, AnEngineThatFailsWithIPv6IsStartedWithout) {
  Bench b;
  // Turns down a configuration whose DNS asks for IPv6 answers, as an engine on a host without IPv6
  // might; otherwise it is the ordinary stand-in.
  b.launcher = {"/bin/sh", "-c",
                "c=$(cat); case \"$c\" in *'\"UseIP\"'*) echo 'failed to set up tun: ipv6' >&2; exit 23;; esac;"
                " exec \"$0\" serve <<EOF\n$c\nEOF\n",
                engine::testing::Fake("serve").at(0)};
  b.env.network.SetIPv6Usable(true);
  b.start();
  b.peer().setWant(true);
  EXPECT_TRUE(b.peer().connect().ok()) << b.d->status().Error;
  ipc::Status st = b.d->status();
  EXPECT_EQ(st.State, "on");
  EXPECT_FALSE(st.IPv6);
  EXPECT_THAT(b.env.logText(), HasSubstr("с IPv6 ядро не встало ("));
  EXPECT_THAT(b.env.logText(), HasSubstr("IPv6 false"));
}

TEST(Connect, AConnectWhileUpTakesTheOldTunnelDownFirst) {
  Bench b;
  b.start([](core::Settings& s) { s.ValveDirect = true; });
  b.peer().setRelays(kRelays);
  b.peer().setWant(true);
  ASSERT_TRUE(b.peer().connect().ok());
  int first = b.peer().enginePid();
  ASSERT_GT(first, 0);
  b.env.network.ClearLines();

  ASSERT_TRUE(b.peer().connect().ok());
  EXPECT_NE(b.peer().enginePid(), first);
  EXPECT_FALSE(engine::testing::Alive(first));
  auto lines = b.env.network.Lines();
  int firstAdd = -1, lastRemove = -1;
  for (int i = 0; i < int(lines.size()); ++i) {
    if (lines[i].rfind("AddBypass", 0) == 0 && firstAdd < 0) firstAdd = i;
    if (lines[i].rfind("RemoveBypass", 0) == 0) lastRemove = i;
  }
  ASSERT_GE(firstAdd, 0);
  ASSERT_GE(lastRemove, 0);
  EXPECT_LT(lastRemove, firstAdd) << "the old routes go before the new ones are added";
  EXPECT_EQ(b.env.network.Installed().size(), core::PrefixStrings(core::ValveNets(kRelays)).size());
}

// The tunnel's engine can be dialled through every profile, "direct" and its own rules, so a
// measurement and the checks run through it while it is up.
TEST(Connect, TheTunnelsEngineDialsEveryOutbound) {
  Bench b;
  auto profiles = b.start();
  b.peer().setWant(true);
  ASSERT_TRUE(b.peer().connect().ok());
  auto c = b.peer().core();
  ASSERT_TRUE(c);
  core::Built built = b.peer().built();
  std::vector<std::string> tags = {"", "direct"};
  for (const auto& [id, tag] : built.Tags) tags.push_back(tag);
  ASSERT_EQ(tags.size(), profiles.size() + 2);
  for (const std::string& tag : tags) {
    net::CancelContext ctx = net::Context().WithTimeout(5s);
    auto conn = c->Dial(ctx, tag, "127.0.0.1:9");
    ASSERT_TRUE(conn.ok()) << net::Quote(tag) << ": " << conn.error().text();
    ASSERT_TRUE(conn->WriteAll(ctx, "x").ok());
    auto got = conn->Read(ctx);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, "x") << net::Quote(tag);
  }
}

TEST(Teardown, WithNothingRunningStillWritesTheRecords) {
  Bench b;
  b.start();
  service::state st;
  st.Routes = {sysnet::Added{7, "10.9.0.0/16", "10.0.0.1"}};
  ASSERT_TRUE(b.env.store.SaveState(st).ok());
  core::Session s;
  s.Running = true;
  s.Want = true;
  ASSERT_TRUE(b.env.store.SaveSession(s).ok());
  b.peer().teardown();
  EXPECT_TRUE(b.env.store.State().Routes.empty());
  EXPECT_FALSE(b.env.store.Session().Running);
}

// An engine that will not close: the routes and the records are put right, then the process ends.
TEST(Teardown, AnEngineThatHangsOnCloseEndsTheProcessAfterCleaningUp) {
  Bench b;
  b.launcher = engine::testing::Fake("stubborn");
  b.env.timings.closeCore = 100ms;
  std::atomic<int> code{0};
  std::vector<sysnet::Added> installedAtExit, storedAtExit;
  std::vector<std::string> tunnelAtExit, blockedAtExit;
  bool tunnelStoredAtExit = true;
  int rpAtExit = -1;
  b.env.network.SetRPFilter("eth0", 1);
  core::Session sessionAtExit;
  b.exitSeam = [&](int c) {
    installedAtExit = b.env.network.Installed();
    tunnelAtExit = b.env.network.TunnelRoutes();
    blockedAtExit = b.env.network.Blocked();
    rpAtExit = b.env.network.RPFilter("eth0");
    tunnelStoredAtExit = !b.env.store.State().Tunnel.empty();
    storedAtExit = b.env.store.State().Routes;
    sessionAtExit = b.env.store.Session();
    code = c;
  };
  b.start([](core::Settings& s) { s.ValveDirect = true; });
  b.peer().setRelays(kRelays);
  b.peer().setWant(true);
  ASSERT_TRUE(b.peer().connect().ok()) << b.d->status().Error;
  ASSERT_FALSE(b.env.network.Installed().empty());

  b.d->Handle([] {
    ipc::Request r;
    r.Op = "disconnect";
    return r;
  }());
  EXPECT_EQ(code.load(), 3);
  EXPECT_TRUE(installedAtExit.empty());
  EXPECT_TRUE(storedAtExit.empty());
  EXPECT_TRUE(tunnelAtExit.empty());
  EXPECT_TRUE(blockedAtExit.empty());
  EXPECT_EQ(rpAtExit, 1);
  EXPECT_FALSE(tunnelStoredAtExit);
  EXPECT_FALSE(sessionAtExit.Want);
  EXPECT_TRUE(sessionAtExit.Running);
  EXPECT_THAT(b.env.logText(), HasSubstr("ядро не закрылось за 100ms: перезапускаю службу"));
  // The close left behind still kills the engine in the end.
  b.expectNothingLeft();
}

// The child's side: up, then a teardown whose engine will not close.
void hangOnCloseInChild(const std::string& shared) {
  Bench b;
  b.launcher = engine::testing::Fake("stubborn");
  b.env.timings.closeCore = 100ms;
  b.env.store = *openStore(shared + "/data", shared + "/machine.key");
  b.start([](core::Settings& s) { s.ValveDirect = true; });
  b.peer().setRelays(kRelays);
  b.peer().setWant(true);
  if (net::Error e = b.peer().connect(); !e.ok()) {
    std::fprintf(stderr, "connect: %s\n", e.text().c_str());
    _exit(1);
  }
  std::ofstream(shared + "/pid") << b.peer().enginePid();
  // The process ends without its destructors: the parent removes what this one made.
  std::ofstream(shared + "/env") << b.env.dir.path();
  b.peer().teardown();
  _exit(0);
}

// The same in a process of its own, which really ends with code 3.
TEST(TeardownDeathTest, AnEngineThatHangsOnCloseEndsTheProcessWithCode3) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the top: both see the parent's folder through the variable.
  std::optional<net::testing::TempDir> mine;
  if (!getenv("TERVIK_EXIT3_DIR")) {
    mine.emplace();
    setenv("TERVIK_EXIT3_DIR", mine->path().c_str(), 1);
  }
  std::string shared = getenv("TERVIK_EXIT3_DIR");
  EXPECT_EXIT(hangOnCloseInChild(shared), ::testing::ExitedWithCode(3), "");
  if (::testing::Test::HasFailure()) return;
  auto store = openStore(shared + "/data", shared + "/machine.key");
  ASSERT_TRUE(store.ok());
  EXPECT_TRUE(store->State().Routes.empty());
  EXPECT_FALSE(store->Session().Want);
  EXPECT_TRUE(store->Session().Running);
  int pid = 0;
  std::ifstream(shared + "/pid") >> pid;
  ASSERT_GT(pid, 0);
  // The engine dies with the service.
  EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; }));
  std::string envDir;
  std::ifstream(shared + "/env") >> envDir;
  if (!envDir.empty()) std::filesystem::remove_all(envDir);
  unsetenv("TERVIK_EXIT3_DIR");
}

std::vector<std::string> linesOf(const sysnet::FakeNetwork& n, const std::vector<std::string>& kinds) {
  std::vector<std::string> out;
  for (const auto& l : n.Lines())
    for (const auto& k : kinds)
      if (l.rfind(k + " ", 0) == 0 || l == k) out.push_back(l);
  return out;
}

// Each candidate's engine gets the halves on its new device; the host changes are made once per
// connect and recorded beside the Valve routes; the teardown takes all of it back.
TEST(Connect, TunnelRoutesFollowEachEngineAndGoWithTheTunnel) {
  Bench b;
  b.env.network.SetRPFilter("eth0", 1);
  std::mutex mu;
  std::vector<std::string> tried;
  b.answer([&](const std::string& pick) {
    std::lock_guard<std::mutex> lk(mu);
    if (std::find(tried.begin(), tried.end(), pick) == tried.end()) tried.push_back(pick);
    return tried.size() >= 3 && pick == tried[2] ? Answer::NoContent : Answer::Ok;
  });
  b.start([](core::Settings& s) { s.ValveDirect = true; });
  b.peer().setRelays(kRelays);
  b.peer().setWant(true);
  size_t nets = core::PrefixStrings(core::ValveNets(kRelays)).size();

  ASSERT_TRUE(b.peer().connect().ok()) << b.d->status().Error;
  ASSERT_EQ(tried.size(), 3u);
  const std::vector<std::string> once = {"SetRPFilter eth0 2", "BlockRoute ::/1", "BlockRoute 8000::/1",
                                         "AddTunnelRoute tervik 0.0.0.0/1", "AddTunnelRoute tervik 128.0.0.0/1"};
  const std::vector<std::string> again = {"AddTunnelRoute tervik 0.0.0.0/1", "AddTunnelRoute tervik 128.0.0.0/1"};
  std::vector<std::string> want = {"AddTunnelRoutes tervik eth0 ipv6=0"};
  want.insert(want.end(), once.begin(), once.end());
  for (int i = 0; i < 2; ++i) {
    want.push_back("AddTunnelRoutes tervik eth0 ipv6=0");
    want.insert(want.end(), again.begin(), again.end());
  }
  EXPECT_EQ(
      linesOf(b.env.network, {"AddTunnelRoutes", "AddTunnelRoute", "BlockRoute", "SetRPFilter", "RemoveTunnelRoutes"}),
      want);
  EXPECT_EQ(b.env.network.RPFilter("eth0"), 2);
  EXPECT_EQ(b.env.network.Blocked(), (std::vector<std::string>{"::/1", "8000::/1"}));

  state st = b.env.store.State();
  EXPECT_EQ(st.Routes.size(), nets) << "the tunnel's record keeps the Valve routes beside it";
  EXPECT_EQ(st.Tunnel.Device, "tervik");
  EXPECT_EQ(st.Tunnel.Routes, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(st.Tunnel.Blocked, (std::vector<std::string>{"::/1", "8000::/1"}));
  EXPECT_EQ(st.Tunnel.RPLink, "eth0");
  EXPECT_EQ(st.Tunnel.RPOld, 1);

  b.d->Handle([] {
    ipc::Request r;
    r.Op = "disconnect";
    return r;
  }());
  EXPECT_EQ(b.d->status().State, "off");
  b.expectNothingLeft();
  EXPECT_TRUE(b.env.network.TunnelRoutes().empty());
  EXPECT_TRUE(b.env.network.Blocked().empty());
  EXPECT_EQ(b.env.network.RPFilter("eth0"), 1);
  EXPECT_TRUE(b.env.store.State().Tunnel.empty());
  EXPECT_EQ(b.env.dir.read("data/state.json"), "{\"routes\":null}");
}

// Without its routes the tunnel would be passed by: the connect fails with the reason, keeps the
// wish, and leaves nothing behind.
TEST(Connect, TunnelRoutesThatCannotBeAddedFailTheStart) {
  struct Case {
    const char* name;
    std::function<void(sysnet::FakeNetwork&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"half taken",
       [](sysnet::FakeNetwork& n) {
         n.FailTunnelRoute("128.0.0.0/1", net::Error::New("сеть уже направлена через wg0"));
       },
       "ядро не запустилось: маршруты туннеля: маршрут 128.0.0.0/1: сеть уже направлена через wg0"},
      {"no device", [](sysnet::FakeNetwork& n) { n.FailTunnelDevice(net::Error::New("не появился за 5 с")); },
       "ядро не запустилось: маршруты туннеля: адаптер tervik: не появился за 5 с"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.env.network.SetRPFilter("all", 1);
    c.arrange(b.env.network);
    b.start();
    b.peer().setWant(true);
    EXPECT_FALSE(b.peer().connect().ok());
    ipc::Status st = b.d->status();
    EXPECT_EQ(st.State, "error");
    EXPECT_EQ(st.Error, c.error);
    EXPECT_TRUE(b.peer().want());
    b.expectNothingLeft();
    EXPECT_TRUE(b.env.network.TunnelRoutes().empty());
    EXPECT_TRUE(b.env.network.Blocked().empty());
    EXPECT_EQ(b.env.network.RPFilter("eth0"), 0);
    EXPECT_TRUE(b.env.store.State().Tunnel.empty());
  }
}

// IPv6 carried: its halves go into the device and nothing is blocked.
TEST(Connect, CarriedIPv6GetsItsHalves) {
  Bench b;
  b.env.network.SetIPv6Usable(true);
  b.start();
  b.peer().setWant(true);
  ASSERT_TRUE(b.peer().connect().ok()) << b.d->status().Error;
  ASSERT_TRUE(b.d->status().IPv6);
  EXPECT_EQ(b.env.network.TunnelRoutes(),
            (std::vector<std::string>{"tervik 0.0.0.0/1", "tervik 128.0.0.0/1", "tervik ::/1", "tervik 8000::/1"}));
  EXPECT_TRUE(b.env.network.Blocked().empty());
  b.peer().teardown();
  EXPECT_TRUE(b.env.network.TunnelRoutes().empty());
}

// Programs ask the system's resolver: it points at the tunnel's server while on, is recorded with
// the tunnel's routes, and is put back with them. One that cannot be pointed leaves the tunnel on
// and says why in the log.
TEST(Connect, SystemResolverFollowsTheTunnel) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "pointed");
    Bench b;
    if (refused) b.env.network.FailResolver(net::Error::New("systemd-resolved: SetLinkDNS: Access denied"));
    b.start();
    b.peer().setWant(true);
    ASSERT_TRUE(b.peer().connect().ok()) << b.d->status().Error;
    EXPECT_EQ(b.d->status().State, "on");
    const std::string server = b.dns.address().substr(0, b.dns.address().rfind(':'));
    EXPECT_EQ(b.env.network.Resolver(), refused ? "" : "tervik " + server);
    // Recorded before the change, so a refused one is taken back too.
    state st = b.env.store.State();
    EXPECT_EQ(st.Tunnel.Resolver.Kind, "file");
    EXPECT_EQ(st.Tunnel.Resolver.Link, "tervik");
    EXPECT_FALSE(st.Tunnel.Routes.empty()) << "the resolver shares the routes' record";
    if (refused) {
      EXPECT_THAT(b.env.logText(),
                  HasSubstr("DNS системы не направлен в туннель: systemd-resolved: SetLinkDNS: Access denied"));
    } else {
      EXPECT_THAT(b.env.logText(), HasSubstr("DNS системы направлен в туннель: файл resolv.conf"));
    }

    b.peer().teardown();
    EXPECT_EQ(b.env.network.Resolver(), "");
    EXPECT_TRUE(b.env.store.State().Tunnel.empty());
  }
}

}  // namespace
}  // namespace tervik::service
