// Debian's v2ray checking a built configuration, for the configuration tests; one implementation per
// platform (v2ray_linux_testutil.cpp, v2ray_windows_testutil.cpp).
#pragma once

#include <string>
#include <utility>

#include "client/core/json.h"

namespace tervik::core::testing {

// Runs `v2ray -test` on cfg: its exit code and output.
std::pair<int, std::string> V2rayTest(const Json& cfg);
// False where there is no v2ray to run (the tests then skip).
bool HaveV2ray();

}  // namespace tervik::core::testing
