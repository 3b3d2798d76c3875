// Records the stack of every C++ throw by wrapping __cxa_throw: the stack is cheap to take as return
// addresses and is turned into text only when a crash is logged.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "client/net/stack.h"

namespace {

constexpr int kFrames = 64;

struct Recorded {
  void* frames[kFrames];
  int count = 0;
};

thread_local Recorded tRecorded;

using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

ThrowFn realThrow() {
  static ThrowFn fn = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return fn;
}

// backtrace() loads its unwinder on first use; do that at start rather than inside a throw.
const bool kWarm = [] {
  void* f[2];
  backtrace(f, 2);
  realThrow();
  return true;
}();

// "module(mangled+0x1f) [0x...]" -> "module: demangled+0x1f"
std::string frameText(const char* sym) {
  std::string s(sym);
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  size_t close = s.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos || plus == std::string::npos || plus > close ||
      plus == open + 1)
    return s;
  std::string name = s.substr(open + 1, plus - open - 1);
  int status = 0;
  char* dem = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status == 0 && dem) name = dem;
  std::free(dem);
  return s.substr(0, open) + ": " + name + s.substr(plus, close - plus);
}

std::string render(void* const* frames, int n, int skip) {
  std::string out;
  char** syms = backtrace_symbols(frames, n);
  for (int i = skip; i < n; i++) {
    out += "\t";
    out += syms ? frameText(syms[i]) : std::string("?");
    out += "\n";
  }
  std::free(syms);
  return out;
}

}  // namespace

extern "C" {

// Interposes the C++ runtime's throw; the real one is found with dlsym and called unchanged.
void __cxa_throw(void* obj, std::type_info* type, void (*dest)(void*)) {
  tRecorded.count = backtrace(tRecorded.frames, kFrames);
  realThrow()(obj, type, dest);
  std::abort();
}

}  // extern "C"

namespace tervik::net::detail {

std::string ThrownStack() {
  if (tRecorded.count == 0) return "";
  // The first frame is the wrapper itself.
  return render(tRecorded.frames, tRecorded.count, 1);
}

void ClearThrownStack() { tRecorded.count = 0; }

std::string HereStack() {
  void* frames[kFrames];
  int n = backtrace(frames, kFrames);
  return render(frames, n, 1);
}

}  // namespace tervik::net::detail
