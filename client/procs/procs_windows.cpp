// Processes from a Toolhelp snapshot: the name is the snapshot's executable file name, the path the
// process's full Win32 image name.
#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <string_view>
#include <vector>

#include "client/net/win.h"
#include "client/procs/procs.h"

namespace tervik::procs {

namespace {

using net::win::Handle;

// Calls f with every entry of a new process snapshot until f returns false; false when no snapshot.
template <class F>
bool walk(F f) {
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return false;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
    if (!f(e)) break;
  }
  return true;
}

std::string nameOf(const PROCESSENTRY32W& e) {
  std::wstring_view name(e.szExeFile, wcsnlen(e.szExeFile, MAX_PATH));
  return net::win::Narrow(name);
}

}  // namespace

std::string path(int pid) {
  Handle p(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid)));
  if (!p.valid()) return {};  // protected, or already gone
  std::wstring buf(32768, L'\0');
  DWORD size = DWORD(buf.size());
  if (!QueryFullProcessImageNameW(p.get(), 0, buf.data(), &size)) return {};
  buf.resize(size);
  return net::win::Narrow(buf);
}

int parent(int pid) {
  int out = 0;
  walk([&](const PROCESSENTRY32W& e) {
    if (e.th32ProcessID != DWORD(pid)) return true;
    out = int(e.th32ParentProcessID);
    return false;
  });
  return out;
}

bool ownChild(int pid) { return parent(pid) == int(GetCurrentProcessId()); }

std::vector<Proc> list() {
  std::vector<Proc> out;
  walk([&](const PROCESSENTRY32W& e) {
    Proc p;
    p.Pid = int(e.th32ProcessID);
    p.Name = nameOf(e);
    p.Path = path(p.Pid);
    out.push_back(std::move(p));
    return true;
  });
  return out;
}

}  // namespace tervik::procs
