#include "client/core/v2ray_testutil.h"

namespace tervik::core::testing {

// Debian's v2ray is a Linux program.
std::pair<int, std::string> V2rayTest(const Json&) { return {-1, "no v2ray on Windows"}; }
bool HaveV2ray() { return false; }

}  // namespace tervik::core::testing
