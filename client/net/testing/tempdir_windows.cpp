/*
 * Builds directory names that should be unique and tries to create them until one is new.
 */
#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "client/net/testing/tempdir_os.h"
#include "client/net/win.h"

namespace tervik::net::testing {

std::string MakeTempDir() {
  wchar_t base[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  // The call returns 0 on failure and the size needed when the buffer is too small, hence both
  // bounds.
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPath failed");
  std::string dir = net::win::Narrow(std::wstring(base, n));
  // Keeps names apart when calls in one process fall in the same tick.
  static std::atomic<unsigned> seq{0};
  for (int tries = 0; tries < 100; tries++) {
    std::string p = dir + "tervik-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                    std::to_string(::GetTickCount64()) + "-" + std::to_string(seq++);
    // Under the account's own temporary folder, which only it (and administrators) can read.
    if (::CreateDirectoryW(net::win::Widen(p).c_str(), nullptr)) return p;
    // Only a name clash is worth another try.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("CreateDirectory under " + dir + " failed: " + net::win::LastErrorText());
}

pid_t ThisProcess() { return static_cast<pid_t>(::GetCurrentProcessId()); }

}  // namespace tervik::net::testing
