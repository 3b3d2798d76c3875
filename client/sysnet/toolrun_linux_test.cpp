#include "client/sysnet/toolrun_linux.h"

#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tervik::sysnet {
namespace {

using ::testing::HasSubstr;

TEST(RunTool, GivesOutputAndHowTheToolEnded) {
  struct Case {
    std::string script;
    std::string input;
    bool ok;
    std::string output;
    std::string why;
  } cases[] = {
      {"cat", "nameserver 10.0.0.1\n", true, "nameserver 10.0.0.1\n", "nameserver 10.0.0.1"},
      {"echo to-err >&2; exit 3", "", false, "to-err\n", "to-err"},
      {"exit 4", "", false, "", "код 4"},
      {"kill -KILL $$", "", false, "", "прерван сигналом"},
      {"printf 'a\\tb\\r\\nc\\n\\n'", "", true, "a\tb\r\nc\n\n", "a b  c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = RunTool({"/bin/sh", "-c", c.script}, c.input, std::chrono::seconds(10), "sh");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->ok(), c.ok);
    EXPECT_EQ(r->output, c.output);
    EXPECT_EQ(r->why(), c.why);
  }
}

TEST(RunTool, KeepsItsOutputBounded) {
  auto r = RunTool({"/bin/sh", "-c", "head -c 100000 /dev/zero | tr '\\0' x"}, "", std::chrono::seconds(10), "sh");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->output, std::string(ToolExit::kToolOutputCap, 'x'));
  EXPECT_EQ(r->why(), std::string(300, 'x') + "…");
}

TEST(RunTool, AToolThatDoesNotEndIsKilledAtItsLimit) {
  auto r = RunTool({"/bin/sh", "-c", "exec sleep 60"}, "", std::chrono::seconds(1), "sleeper");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "sleeper не ответил за 1 с");
}

TEST(RunTool, AToolThatEndedIsNotLateForWhatItLeftRunning) {
  // The tool itself exits at once; the process it leaves holds its output open.
  auto r = RunTool({"/bin/sh", "-c", "sleep 60 & echo $!"}, "", std::chrono::seconds(1), "sh");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->ok());
  pid_t left = static_cast<pid_t>(std::stol(r->output));
  ASSERT_GT(left, 0);
  ::kill(left, SIGKILL);
}

TEST(RunTool, AMissingProgramIsAnErrorNotAHang) {
  auto r = RunTool({"/nonexistent/tool"}, "", std::chrono::seconds(10), "tool");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), HasSubstr("tool не запускается"));
  EXPECT_FALSE(RunTool({}, "", std::chrono::seconds(10), "tool").ok());
}

TEST(RunTool, TheEnvironmentIsFixed) {
  setenv("TERVIK_TOOLRUN_PROBE", "leak", 1);
  auto r =
      RunTool({"/bin/sh", "-c", "echo \"$PATH|$LC_ALL|${TERVIK_TOOLRUN_PROBE-}\""}, "", std::chrono::seconds(10), "sh");
  unsetenv("TERVIK_TOOLRUN_PROBE");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->output, "/usr/sbin:/usr/bin:/sbin:/bin|C|\n");
}

}  // namespace
}  // namespace tervik::sysnet
