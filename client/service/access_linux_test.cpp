#include "client/service/access_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "client/net/testing/tempdir.h"

namespace tervik::service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A stand-in logind: which session each process is in, and what each session is.
struct FakeLogind {
  std::map<int, std::string> of;
  std::map<std::string, LoginSession> sessions;
  int asked = 0;
  Logind get() {
    Logind l;
    l.sessionOf = [this](int pid) -> std::optional<std::string> {
      auto it = of.find(pid);
      if (it == of.end()) return std::nullopt;
      return it->second;
    };
    l.session = [this](const std::string& id) -> std::optional<LoginSession> {
      ++asked;
      auto it = sessions.find(id);
      if (it == sessions.end()) return std::nullopt;
      return it->second;
    };
    return l;
  }
};

struct Env {
  net::testing::TempDir dir;
  net::Logger log;
  FakeLogind logind;
  SessionRule::Clock::time_point now = SessionRule::Clock::time_point{} + 1h;
  SessionRule rule{logind.get(), log, [this] { return now; }};
  Env() { (void)log.Open(dir.file("service.log")); }
  std::string logText() { return dir.read("service.log"); }
};

TEST(SessionRule, InteractiveSessionsOnly) {
  struct Case {
    const char* name;
    uint32_t uid;
    std::optional<LoginSession> session;  // none: the process is in no session
    bool want;
  } cases[] = {
      {"root without a session", 0, std::nullopt, true},
      {"graphical x11", 1000, LoginSession{"user", "x11", "active"}, true},
      {"graphical wayland, in the background", 1000, LoginSession{"user", "wayland", "online"}, true},
      {"terminal login", 1001, LoginSession{"user", "tty", "active"}, true},
      {"ssh batch command", 1000, LoginSession{"user", "unspecified", "active"}, false},
      {"cron", 1000, LoginSession{"background", "unspecified", "online"}, false},
      {"login screen", 1000, LoginSession{"greeter", "x11", "online"}, false},
      {"a session that is closing", 1000, LoginSession{"user", "tty", "closing"}, false},
      {"a daemon under a regular uid", 1000, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    const int pid = 4242;
    if (c.session) {
      e.logind.of[pid] = "c7";
      e.logind.sessions["c7"] = *c.session;
    }
    EXPECT_EQ(e.rule.Allowed(c.uid, pid), c.want);
  }
}

TEST(SessionRule, AnEndedSessionIsRefusedOnceTheCacheRunsOut) {
  Env e;
  e.logind.of[100] = "3";
  e.logind.of[101] = "3";
  e.logind.sessions["3"] = LoginSession{"user", "tty", "active"};
  ASSERT_TRUE(e.rule.Allowed(1000, 100));
  // The user logged out; a process left behind still claims the session.
  e.logind.sessions.erase("3");
  e.now += 1s;
  EXPECT_TRUE(e.rule.Allowed(1000, 101)) << "within the cache time";
  EXPECT_EQ(e.logind.asked, 1) << "the session's facts come from the cache";
  e.now += SessionRule::kSessionCache;
  EXPECT_FALSE(e.rule.Allowed(1000, 101));
  EXPECT_FALSE(e.rule.Allowed(1000, 100));
}

TEST(SessionRule, ARefusalIsLoggedOncePerAccount) {
  Env e;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(e.rule.Allowed(1000, 100 + i));
  EXPECT_FALSE(e.rule.Allowed(1001, 200));
  std::string text = e.logText();
  EXPECT_THAT(text, HasSubstr("uid 1000 не в сеансе входа пользователя"));
  EXPECT_THAT(text, HasSubstr("uid 1001 не в сеансе входа пользователя"));
  EXPECT_EQ(text.find("uid 1000"), text.rfind("uid 1000")) << text;
}

// The machine's own logind: this test's process is in no user session when it runs under CI, in one
// when a developer runs it from a desktop; either way the lookup answers without failing.
TEST(SessionRule, MachineLogindAnswers) {
  Logind l = MachineLogind();
  auto id = l.sessionOf(::getpid());
  if (id) {
    EXPECT_FALSE(id->empty());
  }
  EXPECT_FALSE(l.session("no-such-session-here").has_value());
}

}  // namespace
}  // namespace tervik::service
