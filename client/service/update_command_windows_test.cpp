// The installer's hand-off on Windows: a one-time task as SYSTEM through "schtasks", and what its
// failures say.
#include "client/service/update_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tervik::service {
namespace {

using ::testing::ElementsAre;

TEST(UpdateCommand, InstallerGoesToTheTaskSchedulerAsSystem) {
  std::vector<std::vector<std::string>> ran;
  auto ok = [&](const std::vector<std::string>& argv) {
    ran.push_back(argv);
    return ToolRun{{}, 0, ""};
  };
  // The path mixes both slashes on purpose: the /TR text expected below has backslashes only, and
  // the quotes close before the installer's own switches.
  ASSERT_TRUE(ScheduleInstaller("C:\\ProgramData\\tervik/update/tervik-setup.exe", ok).ok());
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_THAT(ran[0], ElementsAre("schtasks", "/Delete", "/TN", "tervik-update", "/F"));
  EXPECT_THAT(ran[1], ElementsAre("schtasks", "/Create", "/F", "/TN", "tervik-update", "/SC", "ONCE", "/ST", "00:00",
                                  "/RL", "HIGHEST", "/RU", "SYSTEM", "/TR",
                                  "\"C:\\ProgramData\\tervik\\update\\tervik-setup.exe\" /S /update"));
  EXPECT_THAT(ran[2], ElementsAre("schtasks", "/Run", "/TN", "tervik-update"));

  // One scripted failure per case: the run numbered failAt returns answer, the others succeed. An
  // empty want stands for a hand-off that succeeds, as when only the delete fails.
  struct Case {
    int failAt;  // the run that fails: 0 the delete (ignored), 1 the create, 2 the run
    ToolRun answer;
    const char* want;
  } cases[] = {
      {0, ToolRun{net::Error::New("schtasks не запускается"), -1, ""}, ""},
      {1, ToolRun{{}, 1, "  ERROR: Access is denied.\r\n"}, "обновление не запланировалось: ERROR: Access is denied."},
      {1, ToolRun{{}, 1, ""}, "обновление не запланировалось: код выхода 1"},
      {1, ToolRun{net::Error::New("schtasks: программа не найдена"), -1, ""},
       "обновление не запланировалось: schtasks: программа не найдена"},
      {2, ToolRun{{}, 1, "ERROR: task https://example.com/secret/token not run"},
       "обновление не запустилось: ERROR: task [скрыто] not run"},
  };
  for (const auto& c : cases) {
    int i = 0;
    // The counter starts anew for each case and rises with every command. With failAt 1 the delete
    // gets 0 and passes, the create gets 1 and fails, and ScheduleInstaller returns before a third
    // call.
    auto run = [&](const std::vector<std::string>&) { return i++ == c.failAt ? c.answer : ToolRun{{}, 0, ""}; };
    net::Error e = ScheduleInstaller("C:\\x\\tervik-setup.exe", run);
    // Comparing the whole text also pins the trimming of spaces and line ends, the exit code used
    // when the output is empty, and the redaction of the address.
    EXPECT_EQ(e.text(), c.want);
  }
}

// Ties the published list to what is really run, so a command added to one but not the other fails
// here. The space in the file name passes through both.
TEST(UpdateCommand, CommandsAreWhatTheHandOffRuns) {
  std::vector<std::vector<std::string>> ran;
  ASSERT_TRUE(ScheduleInstaller("C:\\ProgramData\\tervik\\update\\tervik setup.exe", [&](const auto& argv) {
                ran.push_back(argv);
                return ToolRun{{}, 0, ""};
              }).ok());
  EXPECT_EQ(ran, UpdateCommands("C:\\ProgramData\\tervik\\update\\tervik setup.exe"));
}

}  // namespace
}  // namespace tervik::service
