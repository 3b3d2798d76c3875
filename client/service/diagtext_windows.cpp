// The Windows halves of the report's helpers: reading a log's end and the system's true version.
#include <windows.h>

#include <algorithm>

#include <fmt/format.h>

#include "client/service/diagtext.h"
#include "client/service/service_windows.h"

namespace tervik::service {

namespace win {

std::string ntVersion(uint32_t major, uint32_t minor, uint32_t build) {
  return fmt::format("{}.{}.{}", major, minor, build & 0xFFFF);
}

}  // namespace win

namespace {

constexpr const char* kMissing = "(нет)\n";

}  // namespace

std::string tail(const std::string& path, size_t lines) {
  // No following links, and only a file on disk: the logs folder is the service's, but what is in
  // it is not trusted to be a plain file.
  HANDLE h =
      ::CreateFileW(win::widePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kMissing;
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{h};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) || ::GetFileType(h) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return kMissing;
  }
  const uint64_t size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;

  // Straight to the end: a log of any size costs one read of its last kTailBytes.
  const uint64_t offset = size > kTailBytes ? size - kTailBytes : 0;
  // The file may grow while it is read; what was there when it was measured is enough.
  std::string buf(size_t(size - offset), '\0');
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(offset);
  size_t got = 0;
  if (::SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) {
    while (got < buf.size()) {
      DWORD n = 0;
      if (!::ReadFile(h, buf.data() + got, DWORD(buf.size() - got), &n, nullptr) || n == 0) break;
      got += n;
    }
  }
  buf.resize(got);

  return lastLines(buf, lines);
}

const char* systemName() { return "Windows"; }

// RtlGetNtVersionNumbers answers with the system's own numbers, where GetVersionEx is shimmed to what
// the program's manifest claims to support. It is not in the import libraries, so it is looked up.
std::string winVersion() {
  using Fn = void(WINAPI*)(DWORD*, DWORD*, DWORD*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto fn = ntdll ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetNtVersionNumbers")))
                  : nullptr;
  if (!fn) return win::ntVersion(0, 0, 0);
  DWORD major = 0, minor = 0, build = 0;
  fn(&major, &minor, &build);
  return win::ntVersion(major, minor, build);
}

}  // namespace tervik::service
