// tervik-setup.exe against wine's service manager, in a prefix of the test's own (installer-test.sh):
// a silent install, a second one over it, the update as the service's scheduled task runs it, and
// the silent removal. The installers come in TERVIK_SETUP and TERVIK_SETUP_NEXT (a newer version
// whose programs end in kNextMark, with a stand-in window and engine files).
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "client/ipc/pipe.h"
#include "client/net/testing/poll.h"
#include "client/net/win.h"
#include "client/service/update_command.h"

namespace tervik {
namespace {

using namespace std::chrono_literals;
using net::testing::Eventually;
using ::testing::EndsWith;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr const char* kNextMark = "\ntervik next release\n";
constexpr const wchar_t* kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\tervik";
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// An installer that runs longer than this is stuck, not slow.
constexpr DWORD kInstallerLimitMs = 240000;

std::wstring env(const char* name) {
  const char* v = std::getenv(name);
  return v ? net::win::Widen(v) : std::wstring();
}

fs::path knownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  fs::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &p))) out = p;
  ::CoTaskMemFree(p);
  return out;
}

fs::path installDir() { return knownFolder(FOLDERID_ProgramFiles) / L"tervik"; }
fs::path dataDir() { return knownFolder(FOLDERID_ProgramData) / L"tervik"; }
fs::path menuDir() { return knownFolder(FOLDERID_CommonPrograms) / L"tervik"; }

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Runs a command line and waits for it; the exit code, or nothing when it did not start or hung.
std::optional<DWORD> runLine(std::wstring line) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return std::nullopt;
  }
  ::CloseHandle(pi.hThread);
  std::optional<DWORD> code;
  if (::WaitForSingleObject(pi.hProcess, kInstallerLimitMs) == WAIT_OBJECT_0) {
    DWORD c = 0;
    if (::GetExitCodeProcess(pi.hProcess, &c)) code = c;
  } else {
    ::TerminateProcess(pi.hProcess, 99);
  }
  ::CloseHandle(pi.hProcess);
  return code;
}

// Why the last installer run failed, as it wrote it beside the programs.
std::string setupLog() {
  std::string bytes = readFile(installDir() / L"setup.log");
  if (bytes.size() < 2) return bytes;
  std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
  return net::win::Narrow(text);
}

std::wstring quoted(const fs::path& p) { return L"\"" + p.wstring() + L"\""; }

struct ServiceInfo {
  DWORD state = 0;  // 0: not installed
  DWORD pid = 0;
  std::wstring binary;
};

ServiceInfo service() {
  ServiceInfo info;
  SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!m) return info;
  SC_HANDLE s = ::OpenServiceW(m, L"tervik", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  if (s) {
    SERVICE_STATUS_PROCESS st{};
    DWORD n = 0;
    if (::QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &n)) {
      info.state = st.dwCurrentState;
      info.pid = st.dwProcessId;
    }
    std::vector<BYTE> buf(8192);
    if (::QueryServiceConfigW(s, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()), DWORD(buf.size()), &n)) {
      info.binary = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data())->lpBinaryPathName;
    }
    ::CloseServiceHandle(s);
  }
  ::CloseServiceHandle(m);
  return info;
}

bool running() { return service().state == SERVICE_RUNNING; }

// The service's pipe answers "status" with its version.
std::optional<std::string> pipeVersion() {
  ipc::Request req;
  req.Op = "status";
  auto r = ipc::Call(net::Context().WithTimeout(3s), req);
  if (!r.ok() || !r->OK || !r->Status) return std::nullopt;
  return r->Status->Version;
}

bool answers() {
  return Eventually([] { return pipeVersion() == std::string(TERVIK_TEST_VERSION); }, 60s);
}

std::optional<std::wstring> regText(const wchar_t* key, const wchar_t* value) {
  wchar_t buf[2048];
  DWORD size = sizeof buf;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buf);
}

// A fresh prefix's service manager goes on starting its own services for a while after boot, and
// refuses other starts meanwhile (ERROR_SERVICE_DATABASE_LOCKED). The installer comes after that, as
// after a boot: a start of its already running Plug and Play service no longer says "locked".
void waitForSettledManager() {
  ASSERT_TRUE(Eventually(
      [] {
        SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (!m) return false;
        SC_HANDLE s = ::OpenServiceW(m, L"PlugPlay", SERVICE_START);
        bool settled = !s || ::StartServiceW(s, 0, nullptr) || ::GetLastError() != ERROR_SERVICE_DATABASE_LOCKED;
        if (s) ::CloseServiceHandle(s);
        ::CloseServiceHandle(m);
        return settled;
      },
      120s));
}

// --- the interactive pages, driven as a user would and photographed for a person to look at ------

struct Found {
  const std::wstring* text;
  DWORD pid;
  HWND hit = nullptr;
};

bool hasText(HWND w, const std::wstring& part) {
  wchar_t buf[1024];
  int n = ::GetWindowTextW(w, buf, 1024);
  return n > 0 && std::wstring_view(buf, size_t(n)).find(part) != std::wstring_view::npos;
}

BOOL CALLBACK childWithText(HWND w, LPARAM p) {
  auto* f = reinterpret_cast<Found*>(p);
  if (::IsWindowVisible(w) && hasText(w, *f->text)) {
    f->hit = w;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK topWithText(HWND w, LPARAM p) {
  auto* f = reinterpret_cast<Found*>(p);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(w, &pid);
  if (!::IsWindowVisible(w) || (f->pid && pid != f->pid)) return TRUE;
  Found inner{f->text, 0};
  ::EnumChildWindows(w, childWithText, reinterpret_cast<LPARAM>(&inner));
  if (inner.hit || hasText(w, *f->text)) {
    f->hit = w;
    return FALSE;
  }
  return TRUE;
}

// The visible top-level window (of process pid, or of any when 0) showing `text` somewhere in it.
HWND windowShowing(const std::wstring& text, DWORD pid = 0) {
  Found f{&text, pid};
  ::EnumWindows(topWithText, reinterpret_cast<LPARAM>(&f));
  return f.hit;
}

std::string fmt_window(DWORD pid, const std::wstring& title) {
  return "  pid " + std::to_string(pid) + " \"" + net::win::Narrow(title) + "\"\n";
}

BOOL CALLBACK listWindow(HWND w, LPARAM p) {
  wchar_t buf[256];
  int n = ::GetWindowTextW(w, buf, 256);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(w, &pid);
  if (::IsWindowVisible(w)) {
    *reinterpret_cast<std::string*>(p) += fmt_window(pid, std::wstring(buf, size_t(n > 0 ? n : 0)));
  }
  return TRUE;
}

HWND waitWindow(const std::wstring& text, DWORD pid = 0) {
  HWND w = nullptr;
  if (Eventually([&] { return (w = windowShowing(text, pid)) != nullptr; }, 60s)) return w;
  // What was there instead, for the failure's message.
  std::string seen;
  ::EnumWindows(listWindow, reinterpret_cast<LPARAM>(&seen));
  ADD_FAILURE() << "no window showing \"" << net::win::Narrow(text) << "\"; visible windows:\n" << seen;
  return nullptr;
}

// A message box's own text (its static control).
std::wstring boxText(HWND box) {
  wchar_t buf[2048];
  UINT n = ::GetDlgItemTextW(box, 0xFFFF, buf, 2048);
  return std::wstring(buf, n);
}

void press(HWND dialog, int id) {
  ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), LPARAM(::GetDlgItem(dialog, id)));
}

// The screen as a BMP in TERVIK_SCREENSHOTS (installer-test.sh turns them into PNGs); only for eyes.
void screenshot(const std::string& name) {
  fs::path dir = env("TERVIK_SCREENSHOTS");
  if (dir.empty()) return;
  // The other process paints its new page on its own time; nothing is asserted on the picture.
  std::this_thread::sleep_for(700ms);
  const int w = ::GetSystemMetrics(SM_CXSCREEN), h = ::GetSystemMetrics(SM_CYSCREEN);
  HDC screen = ::GetDC(nullptr);
  HDC mem = ::CreateCompatibleDC(screen);
  HBITMAP bmp = ::CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = ::SelectObject(mem, bmp);
  ::BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
  ::SelectObject(mem, old);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  bi.bmiHeader.biCompression = BI_RGB;
  const DWORD stride = (DWORD(w) * 3 + 3) & ~3u;
  std::string pixels(size_t(stride) * size_t(h), '\0');
  ::GetDIBits(mem, bmp, 0, UINT(h), pixels.data(), &bi, DIB_RGB_COLORS);
  ::DeleteObject(bmp);
  ::DeleteDC(mem);
  ::ReleaseDC(nullptr, screen);
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof fh + sizeof bi.bmiHeader;
  fh.bfSize = fh.bfOffBits + DWORD(pixels.size());
  std::ofstream out(dir / (name + ".bmp"), std::ios::binary);
  out.write(reinterpret_cast<const char*>(&fh), sizeof fh);
  out.write(reinterpret_cast<const char*>(&bi.bmiHeader), sizeof bi.bmiHeader);
  out.write(pixels.data(), std::streamsize(pixels.size()));
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_ = env("TERVIK_SETUP");
    next_ = env("TERVIK_SETUP_NEXT");
    standin_ = env("TERVIK_WINDOW_STANDIN");
    ASSERT_TRUE(fs::exists(setup_) && fs::exists(next_) && fs::exists(standin_))
        << "run through installer-test.sh, which names the installers";
    waitForSettledManager();
  }
  fs::path setup_, next_, standin_;
};

TEST_F(Installer, SilentInstallUpgradeUpdateAndRemoval) {
  const fs::path dir = installDir();
  const fs::path offLink = menuDir() / L"tervik - выключить туннель.lnk";

  // A silent install registers the service for the installed program and starts it.
  ASSERT_EQ(runLine(quoted(setup_) + L" /S"), 0u) << setupLog();
  EXPECT_TRUE(Eventually(running, 30s));
  EXPECT_EQ(service().binary, quoted(dir / L"tervik-service.exe"));
  EXPECT_TRUE(answers()) << "the installed service's pipe does not answer \"status\"";
  EXPECT_TRUE(fs::exists(dir / L"uninstall.exe"));
  EXPECT_TRUE(fs::exists(offLink));
  EXPECT_EQ(regText(kUninstallKey, L"DisplayVersion"), net::win::Widen(TERVIK_TEST_VERSION));
  EXPECT_EQ(fs::exists(dir / L"tervik.exe"), regText(kRunKey, L"tervik").has_value());
  const DWORD firstPid = service().pid;

  // A second install over it replaces the service in place and leaves the data folder alone.
  writeFile(dataDir() / L"keep.txt", "the user's\n");
  ASSERT_EQ(runLine(quoted(setup_) + L" /S"), 0u) << setupLog();
  EXPECT_TRUE(Eventually(running, 30s));
  EXPECT_NE(service().pid, firstPid) << "the service was not restarted";
  EXPECT_TRUE(answers());
  EXPECT_EQ(readFile(dataDir() / L"keep.txt"), "the user's\n");
  const DWORD secondPid = service().pid;

  // The update, from where the service downloads it and with the command line its task runs, while
  // the tunnel was wanted (the marker) and the user's window runs from the installed folder.
  const fs::path downloaded = dataDir() / L"update" / L"tervik-setup.exe";
  fs::create_directories(downloaded.parent_path());
  fs::copy_file(next_, downloaded, fs::copy_options::overwrite_existing);
  writeFile(dataDir() / L"update" / L"resume", "");
  fs::copy_file(standin_, dir / L"tervik.exe", fs::copy_options::overwrite_existing);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION window{};
  std::wstring windowLine = quoted(dir / L"tervik.exe") + L" --tray";
  ASSERT_TRUE(::CreateProcessW(nullptr, windowLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &window));
  ::CloseHandle(window.hThread);

  auto task = service::UpdateCommands(net::win::Narrow(downloaded.wstring()));
  ASSERT_EQ(task.size(), 3u);
  const std::string& taskLine = task[1].back();
  ASSERT_THAT(taskLine, EndsWith(" /S /update"));
  EXPECT_EQ(runLine(net::win::Widen(taskLine)), 0u) << setupLog();

  EXPECT_TRUE(Eventually(running, 30s));
  EXPECT_NE(service().pid, secondPid);
  EXPECT_TRUE(answers());
  EXPECT_THAT(readFile(dir / L"tervik-service.exe"), EndsWith(kNextMark));
  EXPECT_EQ(regText(kUninstallKey, L"DisplayVersion"), net::win::Widen(std::string(TERVIK_TEST_VERSION) + ".1"));
  // The running window kept its image; the new one waits at its path for the window's restart.
  EXPECT_EQ(::WaitForSingleObject(window.hProcess, 0), DWORD(WAIT_TIMEOUT));
  EXPECT_THAT(readFile(dir / L"tervik.exe"), EndsWith(kNextMark));
  EXPECT_TRUE(fs::exists(dir / L"tervik.exe.old"));
  EXPECT_EQ(regText(kRunKey, L"tervik"), quoted(dir / L"tervik.exe") + L" --tray");
  EXPECT_TRUE(fs::exists(menuDir() / L"tervik.lnk"));
  for (const char* f : {"xray.exe", "geoip.dat", "geosite.dat", "wintun.dll"}) {
    EXPECT_EQ(readFile(dir / f), std::string("stand-in ") + f + "\n") << f;
  }
  // The data folder is the service's: the installer that ran from it is still there, and the marker
  // was left for the new service, which takes it at its start.
  EXPECT_EQ(readFile(dataDir() / L"keep.txt"), "the user's\n");
  EXPECT_TRUE(fs::exists(downloaded));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(dataDir() / L"update" / L"resume"); }, 30s));

  // Once more while that window still runs from the file moved aside and a second one runs from
  // the new file: both names are taken, and the update still goes through.
  PROCESS_INFORMATION second{};
  std::wstring secondLine = quoted(dir / L"tervik.exe") + L" --tray";
  ASSERT_TRUE(::CreateProcessW(nullptr, secondLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &second));
  ::CloseHandle(second.hThread);
  EXPECT_EQ(runLine(net::win::Widen(taskLine)), 0u) << setupLog();
  EXPECT_TRUE(Eventually(running, 30s));
  EXPECT_TRUE(answers());
  EXPECT_THAT(readFile(dir / L"tervik.exe"), EndsWith(kNextMark));

  for (HANDLE w : {window.hProcess, second.hProcess}) {
    EXPECT_EQ(::WaitForSingleObject(w, 0), DWORD(WAIT_TIMEOUT));
    ::TerminateProcess(w, 0);
    ::WaitForSingleObject(w, 10000);
    ::CloseHandle(w);
  }

  // The silent removal: the uninstaller copies itself aside and returns; its copy does the work.
  ASSERT_EQ(runLine(quoted(dir / L"uninstall.exe") + L" /S"), 0u);
  EXPECT_TRUE(Eventually([] { return service().state == 0; }, 60s)) << "the service is still installed";
  EXPECT_TRUE(Eventually([&] { return !fs::exists(dir); }, 60s)) << "the program folder stays";
  EXPECT_FALSE(fs::exists(offLink));
  EXPECT_FALSE(regText(kRunKey, L"tervik").has_value());
  EXPECT_FALSE(regText(kUninstallKey, L"DisplayVersion").has_value());
  EXPECT_FALSE(pipeVersion().has_value());
  EXPECT_TRUE(Eventually([] { return !fs::exists(knownFolder(FOLDERID_ProgramFiles) / L"tervik-setup.lock"); }, 30s))
      << "an installer's lock outlived it";
  // Silent removal never asks, so the data stays.
  EXPECT_EQ(readFile(dataDir() / L"keep.txt"), "the user's\n");
}

// A second installer while one runs (the user's beside a scheduled update) changes nothing.
TEST_F(Installer, RefusesToRunBesideAnother) {
  const ServiceInfo before = service();
  const bool installed = fs::exists(installDir() / L"tervik-service.exe");
  // The running one's lock: open without sharing, deleted with its last handle.
  const fs::path lock = knownFolder(FOLDERID_ProgramFiles) / L"tervik-setup.lock";
  HANDLE held =
      ::CreateFileW(lock.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(runLine(quoted(setup_) + L" /S"), 3u);
  EXPECT_EQ(service().state, before.state);
  EXPECT_EQ(service().pid, before.pid);
  EXPECT_EQ(fs::exists(installDir() / L"tervik-service.exe"), installed);
  ::CloseHandle(held);
  EXPECT_FALSE(fs::exists(lock));
}

// The pages a person sees: the welcome, the missing engine named, the end; then the removal, which
// asks about the data and keeps it on "no".
TEST_F(Installer, InteractivePagesAndQuestions) {
  if (env("DISPLAY").empty()) GTEST_SKIP() << "no display (installer-test.sh starts Xvfb when it has it)";
  const fs::path dir = installDir();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION setup{};
  std::wstring line = quoted(setup_);
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &setup));
  ::CloseHandle(setup.hThread);

  HWND page = waitWindow(L"Установка tervik", setup.dwProcessId);
  ASSERT_NE(page, nullptr) << "no installer window";
  screenshot("install-1-welcome");
  press(page, IDOK);

  HWND box = waitWindow(L"Ядро туннеля не установлено", setup.dwProcessId);
  ASSERT_NE(box, nullptr) << "the missing engine was not named";
  EXPECT_THAT(net::win::Narrow(boxText(box)), HasSubstr("xray.exe geoip.dat geosite.dat wintun.dll"));
  EXPECT_THAT(net::win::Narrow(boxText(box)), HasSubstr(net::win::Narrow(dir.wstring())));
  screenshot("install-2-engine-missing");
  press(box, IDOK);

  // The finished copying page moves on to the last one by itself.
  ASSERT_NE(waitWindow(L"Завершение работы мастера установки", setup.dwProcessId), nullptr);
  screenshot("install-3-finish");
  press(page, IDOK);
  EXPECT_EQ(::WaitForSingleObject(setup.hProcess, 60000), DWORD(WAIT_OBJECT_0));
  DWORD code = 99;
  ::GetExitCodeProcess(setup.hProcess, &code);
  ::CloseHandle(setup.hProcess);
  EXPECT_EQ(code, 0u) << setupLog();
  EXPECT_TRUE(Eventually(running, 30s));
  writeFile(dataDir() / L"keep.txt", "the user's\n");

  // The uninstaller hands over to a copy of itself: its windows are looked for in any process.
  ASSERT_EQ(runLine(quoted(dir / L"uninstall.exe")), 0u);
  HWND un = waitWindow(L"Удаление tervik");
  ASSERT_NE(un, nullptr) << "no uninstaller window";
  screenshot("uninstall-1-confirm");
  press(un, IDOK);
  HWND ask = waitWindow(L"Удалить и данные tervik");
  ASSERT_NE(ask, nullptr) << "the data folder was not asked about";
  screenshot("uninstall-2-data-question");
  press(ask, IDNO);
  ASSERT_NE(waitWindow(L"Удаление завершено"), nullptr);
  screenshot("uninstall-3-done");
  press(un, IDOK);
  EXPECT_TRUE(Eventually([] { return service().state == 0; }, 60s));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(dir); }, 60s));
  EXPECT_EQ(readFile(dataDir() / L"keep.txt"), "the user's\n");
}

}  // namespace
}  // namespace tervik
