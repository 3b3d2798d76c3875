#include "client/service/update_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tervik::service {
namespace {

using ::testing::ElementsAre;

// A one-time SYSTEM task for the installer (its path quoted inside the task's command), then run.
TEST(UpdateCommand, OneTimeTaskRunsTheInstaller) {
  const std::string path = "C:\\ProgramData\\tervik\\update\\tervik setup.exe";
  auto cmds = UpdateCommands(path);
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_THAT(cmds[0], ElementsAre("schtasks", "/Create", "/F", "/TN", "tervik-update", "/SC", "ONCE",
                                   "/ST", "00:00", "/RU", "SYSTEM", "/RL", "HIGHEST", "/TR",
                                   "\"" + path + "\" /S"));
  EXPECT_THAT(cmds[1], ElementsAre("schtasks", "/Run", "/TN", "tervik-update"));
}

}  // namespace
}  // namespace tervik::service
