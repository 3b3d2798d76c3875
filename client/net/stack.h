// Stack traces for the crash guard (internal to the package).
#pragma once

#include <string>

namespace tervik::net::detail {

// The stack recorded at the most recent throw on this thread, "" when none was recorded.
std::string ThrownStack();
// Forgets the recorded stack of this thread.
void ClearThrownStack();
// The caller's stack, one frame per line.
std::string HereStack();

}  // namespace tervik::net::detail
