// Records the stack of every C++ throw: the program is linked with --wrap=__cxa_throw, so every throw
// comes here first. Frames are named "module+0xoffset" (mingw's debug information is not PDB, so
// names come from addr2line on the build's own .exe).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <typeinfo>

#include "client/net/stack.h"

namespace {

constexpr int kFrames = 62;  // RtlCaptureStackBackTrace takes fewer than 63

struct Recorded {
  void* frames[kFrames];
  int count = 0;
};

thread_local Recorded tRecorded;

std::string frameText(void* addr) {
  HMODULE mod = nullptr;
  char name[MAX_PATH] = "?";
  if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(addr), &mod) &&
      mod) {
    DWORD n = ::GetModuleFileNameA(mod, name, sizeof name);
    if (n == 0) std::snprintf(name, sizeof name, "?");
  }
  std::string base(name);
  size_t slash = base.find_last_of("\\/");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  char off[48];
  std::snprintf(off, sizeof off, "+0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(addr) -
                                                reinterpret_cast<uintptr_t>(mod)));
  return base + off;
}

std::string render(void* const* frames, int n, int skip) {
  std::string out;
  for (int i = skip; i < n; i++) {
    out += "\t";
    out += frameText(frames[i]);
    out += "\n";
  }
  return out;
}

}  // namespace

extern "C" {

void __real___cxa_throw(void* obj, std::type_info* type, void (*dest)(void*));

void __wrap___cxa_throw(void* obj, std::type_info* type, void (*dest)(void*)) {
  tRecorded.count = ::RtlCaptureStackBackTrace(0, kFrames, tRecorded.frames, nullptr);
  __real___cxa_throw(obj, type, dest);
  std::abort();
}

}  // extern "C"

namespace tervik::net::detail {

std::string ThrownStack() {
  if (tRecorded.count == 0) return "";
  return render(tRecorded.frames, tRecorded.count, 1);
}

void ClearThrownStack() { tRecorded.count = 0; }

std::string HereStack() {
  void* frames[kFrames];
  int n = ::RtlCaptureStackBackTrace(0, kFrames, frames, nullptr);
  return render(frames, n, 1);
}

}  // namespace tervik::net::detail
