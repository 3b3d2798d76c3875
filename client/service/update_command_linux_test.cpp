#include "client/service/update_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tervik::service {
namespace {

using ::testing::ElementsAre;

// dpkg in a transient unit of its own, which outlives the service it restarts.
TEST(UpdateCommand, TransientUnitRunsDpkg) {
  auto cmds = UpdateCommands("/var/lib/tervik/update/tervik-setup.deb");
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_THAT(cmds[0], ElementsAre("systemd-run", "--unit=tervik-update", "--collect", "dpkg", "-i",
                                   "/var/lib/tervik/update/tervik-setup.deb"));
}

}  // namespace
}  // namespace tervik::service
