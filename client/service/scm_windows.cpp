// The service manager's side of the service on Windows: the dispatcher and its control handler,
// and the checks of who started this process and with which rights.
#include <windows.h>

#include <tlhelp32.h>

#include <atomic>
#include <chrono>

#include "client/net/sync.h"
#include "client/service/service_windows.h"

namespace tervik::service::win {

const char* powerEventWord(DWORD eventType) {
  switch (eventType) {
    case PBT_APMSUSPEND:
      return "suspend";
    case PBT_APMRESUMESUSPEND:
    case PBT_APMRESUMEAUTOMATIC:
      return "resume";
    default:
      return nullptr;
  }
}

namespace {

// The one service of this process while the dispatcher runs: ServiceMain and the control handler
// are plain functions, so they find it here (the handler also gets it as its context).
struct Running {
  std::wstring name;
  const ServiceHooks* hooks = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  DWORD checkPoint = 0;  // ServiceMain's thread only
  net::Mutex mu;
  net::CondVar cv;
  bool stopAsked GUARDED_BY(mu) = false;
  int exitCode = 0;
  net::Error err;
};

Running* current = nullptr;

constexpr DWORD kAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT;
static_assert(kAccepted == 0x45);

void report(Running& r, DWORD state, DWORD accepted, DWORD waitHint, int exitCode) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = accepted;
  st.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  st.dwServiceSpecificExitCode = DWORD(exitCode);
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  st.dwCheckPoint = pending ? ++r.checkPoint : 0;
  st.dwWaitHint = waitHint;
  ::SetServiceStatus(r.status, &st);
}

// On the dispatcher's thread: answers at once and never waits on the service's work.
DWORD WINAPI onControl(DWORD control, DWORD eventType, LPVOID, LPVOID context) {
  auto* r = static_cast<Running*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      net::MutexLock lk(r->mu);
      r->stopAsked = true;
      r->cv.notifyAll();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      // The manager answers with the status reported last.
      return NO_ERROR;
    case SERVICE_CONTROL_POWEREVENT:
      if (const char* word = powerEventWord(eventType); word && r->hooks->event) r->hooks->event(word);
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  Running& r = *current;
  // The name the manager started us as; an own-process service may be registered under any name.
  std::wstring name = argc > 0 && argv && argv[0] ? std::wstring(argv[0]) : r.name;
  r.status = ::RegisterServiceCtrlHandlerExW(name.c_str(), onControl, &r);
  if (!r.status) {
    r.err = sysError("обработчик службы не регистрируется", ::GetLastError());
    return;
  }
  // Everything was started before the dispatcher was connected.
  report(r, SERVICE_RUNNING, kAccepted, 0, 0);
  if (r.hooks->running) r.hooks->running(net::win::Narrow(name));
  {
    net::MutexLock lk(r.mu);
    while (!r.stopAsked) r.cv.wait(r.mu);
  }
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(r.hooks->stopLimit).count();
  report(r, SERVICE_STOP_PENDING, 0, DWORD(limit + 10000), 0);
  r.exitCode = r.hooks->stop ? r.hooks->stop() : 0;
  // The process may be ended any time after this; the stop routine has already finished its work.
  report(r, SERVICE_STOPPED, 0, 0, r.exitCode);
}

}  // namespace

net::Result<int> serveService(const std::string& name, const ServiceHooks& hooks) {
  Running r;
  r.name = net::win::Widen(name);
  r.hooks = &hooks;
  current = &r;
  std::wstring n = r.name;
  SERVICE_TABLE_ENTRYW table[] = {{n.data(), serviceMain}, {nullptr, nullptr}};
  BOOL ok = ::StartServiceCtrlDispatcherW(table);
  DWORD e = ok ? 0 : ::GetLastError();
  current = nullptr;
  if (!ok) return sysError("диспетчер служб не подключился", e);
  if (!r.err.ok()) return r.err;
  return r.exitCode;
}

namespace {

HANDLE stopEvent = nullptr;
HANDLE doneEvent = nullptr;
std::atomic<DWORD> holdMs{0};

BOOL WINAPI onConsole(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::SetEvent(stopEvent);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(stopEvent);
      ::WaitForSingleObject(doneEvent, holdMs.load());
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

ConsoleStop::ConsoleStop(net::Duration holdLimit) {
  stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  doneEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  holdMs = DWORD(std::chrono::duration_cast<std::chrono::milliseconds>(holdLimit).count());
  // A process started in a new group has Ctrl+C turned off; the stop must still come through.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(onConsole, TRUE);
}

ConsoleStop::~ConsoleStop() {
  ::SetConsoleCtrlHandler(onConsole, FALSE);
  ::SetEvent(doneEvent);
}

void ConsoleStop::wait() { ::WaitForSingleObject(stopEvent, INFINITE); }

void ConsoleStop::stopped() { ::SetEvent(doneEvent); }

bool elevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION e{};
  DWORD n = 0;
  bool yes = ::GetTokenInformation(token, TokenElevation, &e, sizeof e, &n) && e.TokenIsElevated != 0;
  ::CloseHandle(token);
  return yes;
}

bool startedByServiceManager() {
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  {
    net::win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.valid()) return false;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL more = ::Process32FirstW(snap.get(), &pe); more; more = ::Process32NextW(snap.get(), &pe)) {
      if (pe.th32ProcessID == self) {
        parent = pe.th32ParentProcessID;
        break;
      }
    }
  }
  if (parent == 0) return false;
  net::win::Handle p(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
  if (!p.valid()) return false;
  wchar_t image[MAX_PATH];
  DWORD n = MAX_PATH;
  if (!::QueryFullProcessImageNameW(p.get(), 0, image, &n)) return false;
  wchar_t sys[MAX_PATH];
  UINT m = ::GetSystemDirectoryW(sys, MAX_PATH);
  if (m == 0 || m >= MAX_PATH) return false;
  std::wstring want = std::wstring(sys, m) + L"\\services.exe";
  if (::CompareStringOrdinal(image, int(n), want.c_str(), int(want.size()), TRUE) != CSTR_EQUAL) return false;
  // A parent id can be reused once its process has ended: the real parent began before this one.
  FILETIME pc, pe, pk, pu, sc, se, sk, su;
  if (!::GetProcessTimes(p.get(), &pc, &pe, &pk, &pu) ||
      !::GetProcessTimes(::GetCurrentProcess(), &sc, &se, &sk, &su)) {
    return false;
  }
  return ::CompareFileTime(&pc, &sc) <= 0;
}

}  // namespace tervik::service::win
