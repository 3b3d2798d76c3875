#include "app/servicectl.h"

#include <windows.h>
#include <shellapi.h>

#include <fmt/format.h>

#include "client/net/win.h"

namespace tervik::app {

namespace win = net::win;

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kRunValue = L"tervik";

struct ScHandle {
  SC_HANDLE h = nullptr;
  ~ScHandle() {
    if (h) ::CloseServiceHandle(h);
  }
};

std::wstring readRun(HKEY root) {
  wchar_t buf[2048];
  DWORD size = sizeof buf;
  if (::RegGetValueW(root, kRunKey, kRunValue, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS ||
      size < sizeof(wchar_t))
    return L"";
  return std::wstring(buf, size / sizeof(wchar_t) - 1);
}

}  // namespace

std::string ScmStateText(uint32_t state, uint32_t exitCode) {
  switch (state) {
    case SERVICE_STOPPED:
      return fmt::format("остановлена (код {})", exitCode);
    case SERVICE_START_PENDING:
      return "запускается";
    case SERVICE_STOP_PENDING:
      return "останавливается";
    case SERVICE_RUNNING:
      return "запущена";
    default:
      return fmt::format("состояние {}", state);
  }
}

std::string serviceState() {
  ScHandle m{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!m.h) return "диспетчер служб недоступен: " + win::LastErrorText();
  ScHandle s{::OpenServiceW(m.h, win::Widen(kServiceName).c_str(), SERVICE_QUERY_STATUS)};
  if (!s.h) {
    DWORD e = ::GetLastError();
    if (e == ERROR_SERVICE_DOES_NOT_EXIST) return "не установлена";
    return "не открывается: " + win::ErrorText(e);
  }
  SERVICE_STATUS st{};
  if (!::QueryServiceStatus(s.h, &st)) return "состояние не читается: " + win::LastErrorText();
  return ScmStateText(st.dwCurrentState, st.dwWin32ExitCode);
}

std::string runServiceWith(const std::string& program, const std::string& word) {
  std::wstring file = win::Widen(program), params = win::Widen(word);
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  // No error box of the shell's own: the page shows the text.
  sei.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  sei.lpVerb = L"runas";
  sei.lpFile = file.c_str();
  sei.lpParameters = params.c_str();
  sei.nShow = SW_HIDE;
  if (::ShellExecuteExW(&sei)) return "";
  DWORD e = ::GetLastError();
  if (e == ERROR_CANCELLED) return "запрос прав администратора отклонён";
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return "нет программы службы: " + program;
  return "программа службы не запустилась: " + win::ErrorText(e);
}

std::string runService(const std::string& word) {
  std::string exe = ownExecutable();
  if (exe.empty()) return "не найден путь к программе окна";
  return runServiceWith(exe.substr(0, exe.find_last_of("\\/") + 1) + "tervik-service.exe", word);
}

// RtlGetNtVersionNumbers gives the system's own numbers, where GetVersionEx answers what the
// program's manifest claims to support. It is not in the import libraries, so it is looked up.
std::string winVersion() {
  using Fn = void(WINAPI*)(DWORD*, DWORD*, DWORD*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto fn = ntdll ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetNtVersionNumbers")))
                  : nullptr;
  DWORD major = 0, minor = 0, build = 0;
  if (fn) fn(&major, &minor, &build);
  return fmt::format("{}.{}.{}", major, minor, build & 0xffff);
}

std::string ownExecutable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (int i = 0; i < 6; ++i) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) return win::Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
  return "";
}

bool spawnDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring cmd = win::CommandLine(argv);
  std::wstring exe = win::Widen(program);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi))
    return false;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return true;
}

void waitExit(int pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return;
  win::Handle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) return;  // gone already
  ::WaitForSingleObject(h.get(), static_cast<DWORD>(limit.count()));
}

void ensureAutostart(const std::string& exe) {
  if (exe.empty()) return;
  // A machine-wide entry starts the program already: a second one would show the window at logon.
  if (!readRun(HKEY_LOCAL_MACHINE).empty()) return;
  std::wstring want = L"\"" + win::Widen(exe) + L"\" --tray";
  if (readRun(HKEY_CURRENT_USER) == want) return;
  ::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, REG_SZ, want.c_str(),
                    static_cast<DWORD>((want.size() + 1) * sizeof(wchar_t)));
}

}  // namespace tervik::app
