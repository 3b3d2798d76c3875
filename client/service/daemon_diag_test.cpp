#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "client/core/json.h"
#include "client/core/session.h"
#include "client/ipc/messages.h"
#include "client/service/daemon.h"
#include "client/service/daemon_diag_testutil.h"
#include "client/service/daemon_testutil.h"
#include "client/service/diagtext.h"
#include "client/service/version.h"

namespace tervik::service {
namespace {

using namespace std::chrono_literals;
using testing::DaemonEnv;
using testing::DaemonPeer;
using testing::DiagWorld;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

ipc::Request diagOp(std::string window) {
  ipc::Request r;
  r.Op = "diag";
  r.Window = std::move(window);
  return r;
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// The text between a log's heading and the next heading (or the end).
std::string section(const std::string& text, const std::string& name) {
  std::string head = "\n--- " + name + " ---\n";
  size_t at = text.find(head);
  if (at == std::string::npos) return "<no section>";
  at += head.size();
  size_t end = text.find("\n--- ", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(Diag, LayoutWithoutAChecklist) {
  DaemonEnv env;
  auto d = env.make();
  DaemonPeer(*d).setFails(2);
  for (const std::string window : {"", "1.4.2"}) {
    SCOPED_TRACE(window);
    ipc::Response r = d->Handle(diagOp(window));
    ASSERT_TRUE(r.OK);
    ASSERT_TRUE(r.Status);
    const std::string& t = r.Text;
    // A window that sent nothing leaves its place empty.
    std::string head = fmt::format("tervik: служба {}, окно {}, Linux {}\n\nСостояние:\n{{\n  \"state\": \"off\"",
                                   version(), window, winVersion());
    EXPECT_THAT(t, StartsWith(head));
    std::string middle = "\n\nНастройки:\n" + core::DumpIndented(core::ToJson(d->currentSettings())) +
                         "\n\nСессия: {\"want\":false,\"running\":false,\"fails\":2}\n" +
                         "\nПроверка: не запускалась\n";
    EXPECT_THAT(t, HasSubstr(middle));
    // The three logs in their order; none exists in this data directory.
    EXPECT_THAT(t, EndsWith("\n--- service.log ---\n(нет)\n\n--- engine.log ---\n(нет)\n\n--- crash.log ---\n(нет)\n"));
  }
}

// The last checklist with its age; the report never runs a new one.
TEST(Diag, ShowsTheLastChecklist) {
  DiagWorld world;
  DaemonEnv env;
  env.endpoints = world.endpoints();
  auto d = env.make();
  DaemonPeer peer(*d);
  ipc::Request check;
  check.Op = "check";
  ASSERT_TRUE(d->Handle(check).OK);
  peer.setCheckAt(Clock::now() - 61min);
  auto listed = env.listed->load();
  std::string t = d->Handle(diagOp("")).Text;
  std::string want = fmt::format(
      "\nПроверка (1 ч назад):\n"
      "[ok] Служба: работает, версия {}\n"
      "[!!] Окно: версия не пришла\n"
      "[!!] Подписка: не добавлена\n"
      "[ok] Туннель: выключен, интернет напрямую\n",
      version());
  EXPECT_THAT(t, HasSubstr(want));
  EXPECT_EQ(count(t, "\n["), peer.checkRes().size());
  EXPECT_EQ(env.listed->load(), listed) << "no new checklist (the warnings are cached)";
  EXPECT_EQ(world.hits(), 0);
}

// A 10 MB service.log gives its last 120 lines; a missing crash.log reads "(нет)"; links, UUIDs and
// tokens anywhere in the text are hidden.
TEST(Diag, LogTailsAndRedaction) {
  DaemonEnv env;
  std::string logs = env.store.path("logs");
  {
    std::ofstream big(logs + "/service.log", std::ios::binary);
    std::string line(100, 'x');
    for (int i = 0; big.tellp() < 10 * 1024 * 1024; ++i)
      big << fmt::format("2026/12/21 01:00:00 line {} {}\n", i, line);
    big << "2026/12/21 01:00:01 подписка https://sub.example/s/8f14e45fceea167a5a36dedd4bea2543 не обновилась\n";
    big << "2026/12/21 01:00:02 профиль vless://0f8b3c1e-2d4a-4b6c-9e8f-1a2b3c4d5e6f@198.51.100.7:443#x\n";
  }
  std::ofstream(logs + "/engine.log") << "one\ntwo\n\n\n";
  auto d = env.make();
  std::string t = d->Handle(diagOp("")).Text;

  std::string svc = section(t, "service.log");
  EXPECT_EQ(count(svc, "\n"), 120u);
  EXPECT_THAT(svc, EndsWith("профиль [скрыто]\n"));
  EXPECT_THAT(svc, HasSubstr("подписка [скрыто] не обновилась\n"));
  EXPECT_EQ(section(t, "engine.log"), "one\ntwo\n");
  EXPECT_EQ(section(t, "crash.log"), "(нет)\n");
  for (const char* secret : {"https://", "vless://", "0f8b3c1e", "8f14e45f"}) EXPECT_THAT(t, Not(HasSubstr(secret)));
  // Each log adds at most 256 KiB of reading, so the whole report stays small.
  EXPECT_LT(t.size(), 64u * 1024);
}

}  // namespace
}  // namespace tervik::service
