// The process list from a Toolhelp snapshot (on Windows and under wine).
#include <windows.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "client/procs/procs.h"

namespace tervik::procs {
namespace {

// Converts without net::win::Narrow, which path() and list() use, so the expected strings do not
// depend on the code under test.
std::string utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring selfW() {
  std::wstring buf(32768, L'\0');
  // The call returns the number of characters copied, without the terminator, so the resize trims
  // the unused tail.
  buf.resize(GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size())));
  return buf;
}

// Windows paths compare without regard to case.
std::string lower(std::string s) {
  // UTF-8 bytes above 127 can be negative as plain char, which std::tolower does not accept; the
  // unsigned char parameter prevents that.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

TEST(ProcsWindows, ListHoldsThisProcessWithItsFullPath) {
  const std::string self = utf8(selfW());
  const std::string base = self.substr(self.find_last_of("\\/") + 1);
  auto procs = list();
  auto it = std::find_if(procs.begin(), procs.end(), [](const Proc& p) { return p.Pid == int(GetCurrentProcessId()); });
  // This must stop the test on failure, because the checks below dereference it.
  ASSERT_NE(it, procs.end()) << procs.size() << " processes, not this one";
  EXPECT_EQ(lower(it->Path), lower(self));
  EXPECT_EQ(lower(it->Name), lower(base));
  EXPECT_TRUE(it->Name.ends_with(".exe") || it->Name.ends_with(".EXE")) << it->Name;
  EXPECT_EQ(lower(path(int(GetCurrentProcessId()))), lower(self));
}

TEST(ProcsWindows, ChildAndParent) {
  // A suspended copy of this program: it runs nothing and is ended below.
  std::wstring self = selfW();
  std::wstring line = L"\"" + self + L"\" --gtest_list_tests";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to the command line, so it gets the mutable line buffer. The
  // suspended main thread keeps the child from exiting before the checks are done.
  ASSERT_TRUE(CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                             nullptr, nullptr, &si, &pi));
  const int pid = int(pi.dwProcessId);
  EXPECT_EQ(parent(pid), int(GetCurrentProcessId()));
  EXPECT_TRUE(ownChild(pid));
  EXPECT_FALSE(ownChild(int(GetCurrentProcessId())));
  EXPECT_EQ(lower(path(pid)), lower(utf8(self)));
  auto procs = list();
  EXPECT_TRUE(std::any_of(procs.begin(), procs.end(), [&](const Proc& p) { return p.Pid == pid; }));
  TerminateProcess(pi.hProcess, 0);
  // Termination is asynchronous, so the test waits up to ten seconds for the child to end before
  // closing its handles.
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST(ProcsWindows, NoSuchProcessHasNoPathOrParent) {
  // Process ids are multiples of four: 3 is never one.
  EXPECT_EQ(path(3), "");
  // With no matching snapshot entry, parent() returns its initial 0, which is not this process's
  // id, so ownChild() is false too.
  EXPECT_EQ(parent(3), 0);
  EXPECT_FALSE(ownChild(3));
}

}  // namespace
}  // namespace tervik::procs
