/*
 * Finds the running executable's folder as narrow text, falling back to the current directory.
 */
#include <windows.h>

#include <filesystem>
#include <string>

#include "client/net/win.h"
#include "client/service/host.h"

namespace tervik::service {

std::string programDir() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
  // 0 means the call failed, and a result equal to the buffer size means the path was cut off.
  if (n > 0 && n < buf.size()) {
    buf.resize(n);
    return net::win::Narrow(std::filesystem::path(buf).parent_path().wstring());
  }
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

}  // namespace tervik::service
