#include <gtest/gtest.h>

#include "client/sysnet/dnsguard.h"

namespace tervik::sysnet {
namespace {

// Nothing guards DNS on Windows yet: installing says so and nothing is ever reported in place.
TEST(DNSGuardWindows, InstallFailsWithItsReasonAndNothingIsInPlace) {
  ASSERT_TRUE(RemoveDNSGuard().ok()) << "the clean-up at start";
  EXPECT_FALSE(DNSGuardInPlace());
  for (bool v6 : {false, true}) {
    net::Error e = InstallDNSGuard({std::string(kOwnAdapter), v6, kEngineMark});
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.text(), "в Windows защита от утечки DNS пока не сделана");
    EXPECT_FALSE(DNSGuardInPlace());
  }
  ASSERT_TRUE(RemoveDNSGuard().ok()) << "twice is harmless";
  EXPECT_FALSE(RunNft(RemoveRules()).ok());
}

}  // namespace
}  // namespace tervik::sysnet
