// The command words on Windows: the service "tervik" is created, configured, started, stopped and
// deleted through the service manager; "start", "stop" and "off" re-run this program elevated through
// the shell's "runas" when the token is not elevated. Programs run from an argument vector with
// CreateProcessW, never through cmd.exe.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "client/ipc/pipe.h"
#include "client/net/text.h"
#include "client/service/commands.h"
#include "client/service/service_windows.h"
#include "client/service/store.h"

namespace tervik::service {

namespace {

using net::Error;
using win::sysError;

constexpr const char* kDescription = "Туннель tervik: держит подключение, пока окно закрыто.";
// A stop is waited for this long, its state asked every kStopPoll; a deleted service is looked for
// kGoneTries times, kGonePoll apart.
constexpr auto kStopWait = std::chrono::seconds(30);
constexpr auto kStopPoll = std::chrono::milliseconds(300);
constexpr int kGoneTries = 50;
constexpr auto kGonePoll = std::chrono::milliseconds(200);

// One handle of the service manager, closed on every path.
class ScHandle {
 public:
  ScHandle() = default;
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() { close(); }
  ScHandle(ScHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  ScHandle& operator=(ScHandle&& o) noexcept {
    if (this != &o) {
      close();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  SC_HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  void close() {
    if (h_) ::CloseServiceHandle(h_);
    h_ = nullptr;
  }

 private:
  SC_HANDLE h_ = nullptr;
};

net::Result<ScHandle> manager(DWORD access) {
  ScHandle m(::OpenSCManagerW(nullptr, nullptr, access));
  if (!m.valid()) return sysError("диспетчер служб недоступен", ::GetLastError());
  return m;
}

// The service, or an invalid handle when it is not installed; other failures are errors.
net::Result<ScHandle> openService(const ScHandle& m, const std::string& name, DWORD access) {
  ScHandle s(::OpenServiceW(m.get(), net::win::Widen(name).c_str(), access));
  if (s.valid()) return s;
  DWORD e = ::GetLastError();
  if (e == ERROR_SERVICE_DOES_NOT_EXIST) return ScHandle();
  return sysError(fmt::format("служба {} не открывается", name), e);
}

// Stops the service and waits up to kStopWait for it to be down; not installed or not running is
// success, and so is a service still stopping when the wait ends.
Error control(const System& sys) {
  auto m = manager(SC_MANAGER_CONNECT);
  if (!m.ok()) return m.error();
  auto s = openService(*m, sys.serviceName, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!s.ok()) return s.error();
  if (!s->valid()) return {};
  SERVICE_STATUS st{};
  if (!::ControlService(s->get(), SERVICE_CONTROL_STOP, &st)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_SERVICE_NOT_ACTIVE) return {};
    return sysError("служба не останавливается", e);
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (st.dwCurrentState != SERVICE_STOPPED && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kStopPoll);
    if (!::QueryServiceStatus(s->get(), &st)) return sysError("состояние службы не читается", ::GetLastError());
  }
  return {};
}

// Marks the service for deletion and waits for the manager to let go of it (it goes once every
// handle is closed and the process has ended).
Error removeService(const System& sys, const ScHandle& m) {
  {
    auto s = openService(m, sys.serviceName, DELETE);
    if (!s.ok()) return s.error();
    if (!s->valid()) return {};
    if (!::DeleteService(s->get())) {
      DWORD e = ::GetLastError();
      if (e != ERROR_SERVICE_MARKED_FOR_DELETE) return sysError("служба не удаляется", e);
    }
  }
  for (int i = 0; i < kGoneTries; ++i) {
    ScHandle again(::OpenServiceW(m.get(), net::win::Widen(sys.serviceName).c_str(), SERVICE_QUERY_STATUS));
    if (!again.valid()) return {};
    again.close();
    std::this_thread::sleep_for(kGonePoll);
  }
  return {};
}

Error startOpen(const ScHandle& s) {
  if (::StartServiceW(s.get(), 0, nullptr)) return {};
  DWORD e = ::GetLastError();
  if (e == ERROR_SERVICE_ALREADY_RUNNING) return {};
  return sysError("служба не запускается", e);
}

Error startService(const System& sys) {
  auto m = manager(SC_MANAGER_CONNECT);
  if (!m.ok()) return m.error();
  auto s = openService(*m, sys.serviceName, SERVICE_START);
  if (!s.ok()) return s.error();
  if (!s->valid()) return sysError("служба не запускается", ERROR_SERVICE_DOES_NOT_EXIST);
  return startOpen(*s);
}

// Three restarts after failures, 3, 10 and 30 s after each; the count starts again after a day.
// A failure here is not the install's: the service runs without them.
void setRecovery(const ScHandle& s) {
  SC_ACTION acts[3] = {{SC_ACTION_RESTART, 3000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 30000}};
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = 86400;
  fa.cActions = 3;
  fa.lpsaActions = acts;
  (void)::ChangeServiceConfig2W(s.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa);
  std::wstring desc = net::win::Widen(kDescription);
  SERVICE_DESCRIPTIONW d{desc.data()};
  (void)::ChangeServiceConfig2W(s.get(), SERVICE_CONFIG_DESCRIPTION, &d);
}

int fail(std::ostream& err, const Error& e) {
  err << e.text() << "\n";
  return 1;
}

// Runs this program again with the one command word through the shell's "runas", which brings up the
// elevation prompt; returns at once, the elevated copy does the work and shows its own outcome.
Error relaunchElevated(const std::string& exe, const std::string& word) {
  // The shell may hand the verb to COM handlers of its own.
  HRESULT co = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::wstring file = net::win::Widen(exe);
  std::wstring params = net::win::Widen(word);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_HIDE;
  BOOL ok = ::ShellExecuteExW(&info);
  DWORD e = ok ? 0 : ::GetLastError();
  if (SUCCEEDED(co)) ::CoUninitialize();
  if (!ok) return sysError("повышение прав не получено", e);
  return {};
}

}  // namespace

int install(const System& sys, std::ostream& out, std::ostream& err) {
  auto exe = sys.exePath();
  if (!exe.ok()) return fail(err, exe.error());
  auto m = manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!m.ok()) return fail(err, m.error());
  auto old = openService(*m, sys.serviceName, SERVICE_QUERY_STATUS);
  if (!old.ok()) return fail(err, old.error());
  if (old->valid()) {
    old->close();
    (void)control(sys);
    if (Error e = removeService(sys, *m); !e.ok()) return fail(err, e);
  }
  // Quoted: an unquoted path with blanks lets Windows try the shorter names first.
  std::wstring bin = L"\"" + win::widePath(*exe) + L"\"";
  std::wstring name = net::win::Widen(sys.serviceName);
  ScHandle s(::CreateServiceW(m->get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, bin.c_str(), nullptr, nullptr, nullptr, nullptr,
                              nullptr));
  if (!s.valid()) return fail(err, sysError("служба не создаётся", ::GetLastError()));
  setRecovery(s);
  if (Error e = startOpen(s); !e.ok()) return fail(err, e);
  return 0;
}

int uninstall(const System& sys, std::ostream& out, std::ostream& err) {
  auto m = manager(SC_MANAGER_CONNECT);
  if (!m.ok()) return fail(err, m.error());
  (void)control(sys);
  Error e = removeService(sys, *m);
  m->close();
  // Routes left by a run that never took its tunnel down go even when the service is gone already.
  if (sys.removeLeftovers) sys.removeLeftovers();
  return !e.ok() ? fail(err, e) : 0;
}

int elevated(const System& sys, const std::string& word, std::ostream& out, std::ostream& err) {
  if (!sys.isRoot()) {
    auto exe = sys.exePath();
    if (!exe.ok()) return fail(err, exe.error());
    if (Error e = relaunchElevated(*exe, word); !e.ok()) return fail(err, e);
    return 0;
  }
  Error e;
  if (word == "off") {
    if (sys.disconnect) sys.disconnect(net::Context().WithTimeout(sys.timings.offCall));
    e = control(sys);
    // A service that crashed with the tunnel up took nothing down; stopped now, it cannot object.
    if (e.ok() && sys.removeLeftovers) sys.removeLeftovers();
    std::string text = e.ok() ? std::string(kOffDone) : kOffFailed + e.text();
    if (sys.message) {
      sys.message(text, e.ok());
    } else {
      (e.ok() ? out : err) << text << "\n";
    }
    return e.ok() ? 0 : 1;
  }
  if (word == "start") {
    e = startService(sys);
  } else {
    e = control(sys);
  }
  return !e.ok() ? fail(err, e) : 0;
}

namespace {

bool validUtf8(std::string_view s) {
  if (s.empty()) return true;
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), nullptr, 0) > 0;
}

// Console tools write to a pipe in the OEM code page; the texts here are UTF-8.
std::string fromConsole(const std::string& bytes) {
  if (validUtf8(bytes)) return bytes;
  int n = ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), int(bytes.size()), nullptr, 0);
  if (n <= 0) return bytes;
  std::wstring w(size_t(n), L'\0');
  ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), int(bytes.size()), w.data(), n);
  return net::win::Narrow(w);
}

bool isFile(const std::wstring& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The program to start: a name without a folder is looked for in the system folder first (the tools
// the service runs live there), then along PATH.
net::Result<std::wstring> resolve(const std::string& name) {
  std::wstring w = net::win::Widen(name);
  if (w.find_first_of(L"\\/:") != std::wstring::npos) return w;
  std::wstring file = w;
  if (std::filesystem::path(file).extension().empty()) file += L".exe";
  wchar_t sys[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    std::wstring p = std::wstring(sys, n) + L"\\" + file;
    if (isFile(p)) return p;
  }
  wchar_t found[MAX_PATH];
  DWORD m = ::SearchPathW(nullptr, file.c_str(), nullptr, MAX_PATH, found, nullptr);
  if (m > 0 && m < MAX_PATH) return std::wstring(found, m);
  return net::Error::New(name + ": программа не найдена");
}

void drain(HANDLE h, std::string& into) {
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
}

Ran runProgram(const std::vector<std::string>& argv, bool capture) {
  Ran r;
  if (argv.empty()) {
    r.error = Error::New("пустая команда");
    return r;
  }
  auto app = resolve(argv[0]);
  if (!app.ok()) {
    r.error = app.error();
    return r;
  }
  std::wstring line = net::win::CommandLine(argv);

  using net::win::Handle;
  Handle outRead, outWrite, errRead, errWrite, nul;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = capture ? sizeof si : sizeof si.StartupInfo;
  std::vector<char> attrBuf;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs = nullptr;
  HANDLE inherit[3] = {};
  DWORD flags = 0;
  if (capture) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!::CreatePipe(&rd, &wr, &sa, 0)) {
      r.error = sysError("канал вывода не создаётся", ::GetLastError());
      return r;
    }
    outRead.reset(rd);
    outWrite.reset(wr);
    if (!::CreatePipe(&rd, &wr, &sa, 0)) {
      r.error = sysError("канал вывода не создаётся", ::GetLastError());
      return r;
    }
    errRead.reset(rd);
    errWrite.reset(wr);
    // Only the child's ends are inherited.
    ::SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
    nul.reset(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.valid() ? nul.get() : nullptr;
    si.StartupInfo.hStdOutput = outWrite.get();
    si.StartupInfo.hStdError = errWrite.get();
    // Exactly these three handles reach the child, not whatever another thread has open as
    // inheritable at the same moment.
    int count = 0;
    for (const Handle* h : {&nul, &outWrite, &errWrite}) {
      if (h->valid()) inherit[count++] = h->get();
    }
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrBuf.resize(size);
    attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                     sizeof(HANDLE) * size_t(count), nullptr, nullptr)) {
      r.error = sysError("запуск " + argv[0], ::GetLastError());
      if (attrs) ::DeleteProcThreadAttributeList(attrs);
      return r;
    }
    si.lpAttributeList = attrs;
    flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
  }
  PROCESS_INFORMATION pi{};
  BOOL made = ::CreateProcessW(app->c_str(), line.data(), nullptr, nullptr, capture ? TRUE : FALSE, flags, nullptr,
                               nullptr, &si.StartupInfo, &pi);
  DWORD made_err = made ? 0 : ::GetLastError();
  if (attrs) ::DeleteProcThreadAttributeList(attrs);
  outWrite.reset();
  errWrite.reset();
  nul.reset();
  if (!made) {
    r.error = sysError(argv[0] + " не запускается", made_err);
    return r;
  }
  Handle proc(pi.hProcess), thread(pi.hThread);
  if (capture) {
    std::string errBytes, outBytes;
    std::thread errReader([&] { drain(errRead.get(), errBytes); });
    drain(outRead.get(), outBytes);
    errReader.join();
    r.out = fromConsole(outBytes);
    r.err = fromConsole(errBytes);
  }
  ::WaitForSingleObject(proc.get(), INFINITE);
  DWORD code = 0;
  r.code = ::GetExitCodeProcess(proc.get(), &code) ? int(code) : -1;
  return r;
}

net::Result<std::string> modulePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return sysError("путь программы не найден", ::GetLastError());
    if (n < buf.size()) return net::win::Narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return Error::New("путь программы не найден: слишком длинный");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

System RealSystem() {
  System s;
  s.run = runProgram;
  s.isRoot = win::elevated;
  s.exePath = modulePath;
  s.startedBySystemd = win::startedByServiceManager;
  s.exists = [](const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(net::win::Widen(p)), ec);
  };
  s.writeFile = [](const std::string& p, const std::string& text) { return writeAtomic(p, text); };
  s.removeFile = [](const std::string& p) -> Error {
    if (!::DeleteFileW(win::widePath(p).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
      return sysError(p, ::GetLastError());
    }
    return {};
  };
  s.disconnect = [](const net::Context& ctx) {
    ipc::Request req;
    req.Op = "disconnect";
    (void)ipc::Call(ctx, req);
  };
  s.removeLeftovers = [] { removeLeftovers(HostOptions{}); };
  s.serve = run;
  s.message = [](const std::string& text, bool) {
    ::MessageBoxW(nullptr, net::win::Widen(text).c_str(), L"tervik", MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
  };
  return s;
}

}  // namespace tervik::service
