#include <gtest/gtest.h>

#include "client/sysnet/dnsguard.h"

namespace tervik::sysnet {
namespace {

// The engine holds the guard on Windows: the service's part only answers for it.
TEST(DNSGuardWindows, InstallAndRemoveSucceedAndInPlaceFollowsThem) {
  ASSERT_TRUE(RemoveDNSGuard().ok()) << "the clean-up at start";
  EXPECT_FALSE(DNSGuardInPlace());
  for (bool v6 : {false, true}) {
    ASSERT_TRUE(InstallDNSGuard({std::string(kOwnAdapter), v6, kEngineMark}).ok());
    EXPECT_TRUE(DNSGuardInPlace());
  }
  ASSERT_TRUE(RemoveDNSGuard().ok());
  EXPECT_FALSE(DNSGuardInPlace());
  ASSERT_TRUE(RemoveDNSGuard().ok()) << "twice is harmless";
  EXPECT_FALSE(RunNft(RemoveRules()).ok());
}

}  // namespace
}  // namespace tervik::sysnet
