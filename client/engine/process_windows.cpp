// Starting and stopping the engine child process on Windows: CreateProcessW from an argument vector
// (never through cmd.exe), standard streams on anonymous pipes, and a job object that kills the
// engine, and whatever it starts, when the service's handle to it closes, also when the service dies.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "client/engine/core.h"
#include "client/engine/process.h"
#include "client/net/win.h"

namespace tervik::engine {

namespace {

using net::win::Handle;

bool isFile(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool absolute(std::wstring_view dir) {
  if (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) return true;
  return dir.size() >= 2 && dir[0] == L'\\' && dir[1] == L'\\';  // a share
}

std::wstring joined(std::wstring dir, std::wstring_view name) {
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  if (!dir.empty() && dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
  return dir + std::wstring(name);
}

// The service's environment as "NAME=value" entries.
std::vector<std::string> inheritedEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) out.push_back(net::win::Narrow(e));
  FreeEnvironmentStringsW(block);
  return out;
}

// A Unicode environment block: entries sorted by name without regard to case, as the system keeps
// them, each ending in a zero, and one more zero at the end.
std::wstring environmentBlock(std::vector<std::string> env) {
  auto key = [](const std::string& e) {
    std::string k = e.substr(0, e.find('=', e.empty() ? 0 : 1));
    for (char& c : k) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return k;
  };
  std::stable_sort(env.begin(), env.end(), [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
  std::wstring block;
  for (const auto& e : env) {
    block += net::win::Widen(e);
    block.push_back(L'\0');
  }
  // An empty block is two zeros, not one.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace

const bool kLinuxProcessRules = false;

std::vector<std::string> AssetFolders(const std::string& assetDir) { return {assetDir}; }

Launcher XrayLauncher(const std::string& folder) {
  std::string dir = folder;
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir.push_back('\\');
  return {dir + "xray.exe", "run", "-c", "stdin:"};
}

std::optional<Launcher> FindXray(const std::string& exeDir) {
  if (isFile(joined(net::win::Widen(exeDir), L"xray.exe"))) return XrayLauncher(exeDir);
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring path(n, L'\0');
  n = GetEnvironmentVariableW(L"PATH", path.data(), n);
  path.resize(n);
  std::wstring_view rest = path;
  while (!rest.empty()) {
    size_t semi = rest.find(L';');
    std::wstring dir(rest.substr(0, semi));
    rest = semi == std::wstring_view::npos ? std::wstring_view() : rest.substr(semi + 1);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    // A relative folder would be looked up from wherever the service happens to stand.
    if (absolute(dir) && isFile(joined(dir, L"xray.exe"))) return XrayLauncher(net::win::Narrow(dir));
  }
  return std::nullopt;
}

struct Process::Native {
  Handle process;
  Handle job;
  // Duplicates of the pipe threads' own handles, to cancel a read or write a stray holder of the
  // other end keeps blocked.
  Handle writerThread, readerThread;
};

Process::Process() : native_(std::make_unique<Native>()) {}

Process::~Process() { Stop(std::chrono::seconds(5)); }

namespace {

Handle currentThread() {
  HANDLE h = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h, 0, FALSE, DUPLICATE_SAME_ACCESS);
  return Handle(h);
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Spawn(const std::vector<std::string>& argv, std::string input,
                                                const SpawnOptions& how) {
  if (argv.empty() || argv[0].empty()) return Error::New("не задана программа ядра");
  auto fail = [&](DWORD code) {
    return Error::New(fmt::format("не удалось запустить ядро {}: {}", argv[0], net::win::ErrorText(code)));
  };
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) return fail(ERROR_INVALID_PARAMETER);
  }
  if (argv[0].find('"') != std::string::npos) return fail(ERROR_INVALID_NAME);

  // The child's ends are made inheritable and named in the handle list below, so that only they,
  // and none of the service's other handles, reach the engine.
  HANDLE h[2];
  if (!CreatePipe(&h[0], &h[1], nullptr, 1 << 16)) return fail(GetLastError());
  Handle inRead(h[0]), inWrite(h[1]);
  if (!CreatePipe(&h[0], &h[1], nullptr, 1 << 16)) return fail(GetLastError());
  Handle outRead(h[0]), outWrite(h[1]);
  if (!SetHandleInformation(inRead.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) ||
      !SetHandleInformation(outWrite.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return fail(GetLastError());
  }

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return fail(GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return fail(GetLastError());
  }

  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return fail(GetLastError());
  struct AttrsDone {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrsDone() { DeleteProcThreadAttributeList(a); }
  } attrsDone{attrs};
  HANDLE inherit[2] = {inRead.get(), outWrite.get()};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                 nullptr)) {
    return fail(GetLastError());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inRead.get();
  si.StartupInfo.hStdOutput = outWrite.get();
  si.StartupInfo.hStdError = outWrite.get();
  si.lpAttributeList = attrs;

  std::wstring program = net::win::Widen(argv[0]);
  std::wstring line = net::win::CommandLine(argv);
  // The group has no meaning here: the guard knows the engine by its program.
  std::wstring env = environmentBlock(EngineEnvironment(inheritedEnvironment(), how.assetDir));
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so nothing it starts can escape the job.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                      env.data(), nullptr, &si.StartupInfo, &pi)) {
    return fail(GetLastError());
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    DWORD e = GetLastError();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return fail(e);
  }
  ResumeThread(thread.get());
  thread.reset();
  inRead.reset();
  outWrite.reset();

  std::unique_ptr<Process> p(new Process());
  p->pid_ = int(pi.dwProcessId);
  p->native_->process = std::move(process);
  p->native_->job = std::move(job);

  // The configuration goes in on its own thread: an engine that does not read would otherwise block
  // the start on a full pipe.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  p->writer_ = std::thread([proc = p.get(), in = std::move(inWrite), input = std::move(input), ready]() mutable {
    proc->native_->writerThread = currentThread();
    SetEvent(ready);
    size_t off = 0;
    while (off < input.size()) {
      DWORD n = 0;
      DWORD chunk = DWORD(std::min<size_t>(input.size() - off, 1 << 16));
      if (!WriteFile(in.get(), input.data() + off, chunk, &n, nullptr)) break;
      off += n;
    }
    in.reset();
    net::MutexLock l(proc->mu_);
    proc->inputDone_ = true;
    proc->cv_.notifyAll();
  });
  WaitForSingleObject(ready, INFINITE);
  ResetEvent(ready);

  // Output is drained for the whole life of the engine (a full pipe would stall its logging); the
  // first kOutputCap bytes are kept for the start error.
  p->reader_ = std::thread([proc = p.get(), out = std::move(outRead), ready]() mutable {
    proc->native_->readerThread = currentThread();
    SetEvent(ready);
    char buf[4096];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(out.get(), buf, sizeof buf, &n, nullptr) || n == 0) break;
      net::MutexLock l(proc->mu_);
      if (proc->keepOutput_ && proc->output_.size() < kOutputCap) {
        proc->output_.append(buf, std::min<size_t>(n, kOutputCap - proc->output_.size()));
      }
    }
    out.reset();
    net::MutexLock l(proc->mu_);
    proc->outputDone_ = true;
    proc->cv_.notifyAll();
  });
  WaitForSingleObject(ready, INFINITE);
  CloseHandle(ready);

  p->waiter_ = std::thread([proc = p.get(), h = p->native_->process.get()] {
    WaitForSingleObject(h, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
    net::MutexLock l(proc->mu_);
    proc->exited_ = true;
    proc->exitCode_ = int(code);
    proc->cv_.notifyAll();
  });
  return p;
}

Error Process::Stop(Duration grace) {
  net::MutexLock stopLock(stopMu_);
  if (stopped_ || pid_ <= 0) return Error();
  stopped_ = true;
  auto [diedOnItsOwn, err] = endedBefore();
  // Ends the engine and everything it started; also when it has exited, for what it left running.
  TerminateJobObject(native_->job.get(), 1);
  if (!diedOnItsOwn && !WaitExit(grace)) {
    TerminateProcess(native_->process.get(), 1);
    WaitExit(Duration::max());
    err = Error::New("ядро не остановилось и было убито");
  }
  if (waiter_.joinable()) waiter_.join();
  native_->job.reset();
  // Every holder of the pipes' other ends was in the job; should one still hold them, the blocked
  // read or write is cancelled after a second.
  {
    net::MutexLock l(mu_);
    while (!pipesDone(std::chrono::seconds(1))) {
      if (!inputDone_) CancelSynchronousIo(native_->writerThread.get());
      if (!outputDone_) CancelSynchronousIo(native_->readerThread.get());
    }
  }
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
  return err;
}

}  // namespace tervik::engine
