#include "client/net/task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client/net/log.h"
#include "client/net/testing/poll.h"
#include "client/net/testing/tempdir.h"
#include "client/net/text.h"

// Outside an anonymous namespace: stacks name only functions with external linkage.
namespace tervik::net::crashtest {

[[gnu::noinline]] void throwDeepInOurCode() { throw std::runtime_error("ядро упало"); }

[[gnu::noinline]] int readPastTheEnd() {
  std::vector<int> v(2);
  return v.at(5);  // thrown inside libstdc++
}

}  // namespace tervik::net::crashtest

namespace tervik::net {
namespace {

using namespace std::chrono_literals;
using crashtest::readPastTheEnd;
using crashtest::throwDeepInOurCode;

// Sends the process logger to a file for one test and back to standard error afterwards.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Log().Open(dir.file("log")).ok()); }
  void TearDown() override { Log().UseStderr(); }
  std::string logged() { return dir.read("log"); }
  testing::TempDir dir;
};

TEST_F(GuardTest, CrashIsLoggedWithTheStackOfTheThrow) {
  EXPECT_FALSE(RunSafe("exit ip", [] { throwDeepInOurCode(); }));
  std::string log = logged();
  EXPECT_NE(log.find("сбой в exit ip: ядро упало\n"), std::string::npos) << log;
  // Recorded where it was thrown, not where it was caught.
  EXPECT_NE(log.find("throwDeepInOurCode"), std::string::npos) << log;
  EXPECT_EQ(log.back(), '\n');
}

TEST_F(GuardTest, ThrowsInsideSharedLibrariesAreTraced) {
  EXPECT_FALSE(RunSafe("sub", [] { readPastTheEnd(); }));
  std::string log = logged();
  EXPECT_NE(log.find("сбой в sub: "), std::string::npos) << log;
  EXPECT_NE(log.find("readPastTheEnd"), std::string::npos) << log;
}

TEST_F(GuardTest, AnyThrownValueIsCaught) {
  EXPECT_FALSE(RunSafe("valve", [] { throw 42; }));
  EXPECT_NE(logged().find("сбой в valve: исключение типа int\n"), std::string::npos) << logged();
}

TEST_F(GuardTest, NoCrashNoLine) {
  bool ran = false;
  EXPECT_TRUE(RunSafe("ping", [&] { ran = true; }));
  EXPECT_TRUE(ran);
  // An exception caught inside the job is no crash either.
  EXPECT_TRUE(RunSafe("ping", [] {
    try {
      throwDeepInOurCode();
    } catch (const std::exception&) {}
  }));
  EXPECT_EQ(logged(), "");
}

TEST_F(GuardTest, OtherFormats) {
  struct Case {
    std::string format, name, want;
  } cases[] = {
      {"сбой в команде {}: {}\n{}", Quote("Статус"), "сбой в команде \"Статус\": плохо\n"},
      {"сбой в замере: {1}\n{2}", "ping", "сбой в замере: плохо\n"},
      // A broken format still logs the crash, in the default form.
      {"сбой {5}", "job", "сбой в job: плохо\n"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(RunSafeWith(c.format, c.name, [] { throw std::logic_error("плохо"); }));
    EXPECT_NE(logged().find(c.want), std::string::npos) << c.format << "\n" << logged();
  }
  EXPECT_EQ(logged().find("ping"), std::string::npos);
}

TEST_F(GuardTest, LineGoesToTheGivenLogger) {
  Logger own;
  ASSERT_TRUE(own.Open(dir.file("own.log")).ok());
  EXPECT_FALSE(RunSafe(own, "connect", [] { throw 7; }));
  EXPECT_FALSE(RunSafeWith(own, "сбой в замере: {1}\n{2}", "ping", [] { throwDeepInOurCode(); }));
  std::string mine = dir.read("own.log");
  // The guard's own details hold with any logger: a foreign value names its type, the stack is
  // the throw's.
  EXPECT_NE(mine.find("сбой в connect: исключение типа int\n"), std::string::npos) << mine;
  EXPECT_NE(mine.find("сбой в замере: ядро упало\n"), std::string::npos) << mine;
  EXPECT_NE(mine.find("throwDeepInOurCode"), std::string::npos) << mine;
  EXPECT_EQ(logged(), "") << "nothing in the process logger";
}

TEST_F(GuardTest, ThreadsRunUnderTheGuard) {
  std::thread t = Start("update", [] { throw std::runtime_error("joined"); });
  t.join();
  EXPECT_NE(logged().find("сбой в update: joined\n"), std::string::npos);

  Go("report", [] { throw std::runtime_error("detached"); });
  // A detached job: wait for its line with a generous bound.
  EXPECT_TRUE(testing::Eventually([&] { return logged().find("сбой в report: detached") != std::string::npos; }));
  EXPECT_NE(logged().find("сбой в report: detached\n"), std::string::npos) << logged();
}

TEST(CurrentStack, CallerWhenNothingWasThrown) {
  std::thread([] { EXPECT_NE(CurrentStack().find('\n'), std::string::npos); }).join();
}

}  // namespace
}  // namespace tervik::net
