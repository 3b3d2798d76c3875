// The platform side of TempDir (tempdir_linux.cpp, tempdir_windows.cpp).
#pragma once

#include <string>
#include <sys/types.h>

namespace tervik::net::testing {

// A fresh, private directory under the platform's temporary folder; throws when none can be made.
std::string MakeTempDir();
pid_t ThisProcess();

}  // namespace tervik::net::testing
