// Records the stack of every C++ throw: the program is linked with --wrap=__cxa_throw, so every throw
// comes here first. The stack is taken as return addresses and turned into text only when a crash is
// logged: "module: function+0xoffset" from the module's exports, "module+0xoffset" where none
// precedes the address.
#include <windows.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "client/net/stack.h"
#include "client/net/sync.h"

namespace {

constexpr int kFrames = 62;  // RtlCaptureStackBackTrace takes fewer than 63

struct Recorded {
  void* frames[kFrames];
  int count = 0;
};

thread_local Recorded tRecorded;

// The exported functions of a module (the program exports its own, see CMakeLists.txt), sorted by
// address; read from the module's export directory once.
struct Exports {
  std::vector<std::pair<uint32_t, std::string>> byRva;
};

tervik::net::Mutex exportsMu;

// Entries are filled once under exportsMu and never changed after, so a reference handed out
// stays good to read without it.
const Exports& exportsOf(HMODULE mod) EXCLUDES(exportsMu) {
  static std::map<HMODULE, Exports> cache;
  tervik::net::MutexLock lk(exportsMu);
  auto [it, fresh] = cache.try_emplace(mod);
  if (!fresh) return it->second;
  auto* base = reinterpret_cast<const unsigned char*>(mod);
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return it->second;
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (dir.VirtualAddress == 0 || dir.Size == 0) return it->second;
  auto* ed = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  auto* names = reinterpret_cast<const uint32_t*>(base + ed->AddressOfNames);
  auto* ordinals = reinterpret_cast<const uint16_t*>(base + ed->AddressOfNameOrdinals);
  auto* funcs = reinterpret_cast<const uint32_t*>(base + ed->AddressOfFunctions);
  for (DWORD i = 0; i < ed->NumberOfNames; i++) {
    uint16_t ord = ordinals[i];
    if (ord >= ed->NumberOfFunctions) continue;
    uint32_t rva = funcs[ord];
    // An address inside the export directory is a forwarder, not code.
    if (rva >= dir.VirtualAddress && rva < dir.VirtualAddress + dir.Size) continue;
    it->second.byRva.emplace_back(rva, reinterpret_cast<const char*>(base + names[i]));
  }
  std::sort(it->second.byRva.begin(), it->second.byRva.end());
  return it->second;
}

// "function+0xoffset" of the nearest export at or below addr, demangled; "" when none.
std::string symbolAt(HMODULE mod, void* addr) {
  const Exports& ex = exportsOf(mod);
  uint32_t rva = uint32_t(reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(mod));
  auto it =
      std::upper_bound(ex.byRva.begin(), ex.byRva.end(), rva, [](uint32_t r, const auto& e) { return r < e.first; });
  if (it == ex.byRva.begin()) return "";
  --it;
  std::string name = it->second;
  int status = 0;
  char* dem = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status == 0 && dem) name = dem;
  std::free(dem);
  char off[32];
  std::snprintf(off, sizeof off, "+0x%x", unsigned(rva - it->first));
  return name + off;
}

std::string frameText(void* addr) {
  HMODULE mod = nullptr;
  char name[MAX_PATH] = "?";
  if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(addr), &mod) &&
      mod) {
    DWORD n = ::GetModuleFileNameA(mod, name, sizeof name);
    if (n == 0) std::snprintf(name, sizeof name, "?");
  }
  std::string base(name);
  size_t slash = base.find_last_of("\\/");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  if (mod) {
    if (std::string sym = symbolAt(mod, addr); !sym.empty()) return base + ": " + sym;
  }
  char off[48];
  std::snprintf(off, sizeof off, "+0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(mod)));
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
