// The engine's child process: started with its configuration on standard input, its output
// collected, stopped (SIGTERM then SIGKILL on Linux; its job object ended on Windows), always
// reaped. Internal to the engine package.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/net/context.h"
#include "client/net/error.h"
#include "client/net/fd.h"
#include "client/net/sync.h"

namespace tervik::engine {

using tervik::net::Duration;
using tervik::net::Error;
using tervik::net::Result;

// The engine of this system reads process rules in the Linux forms (core::ProcessEntries).
extern const bool kLinuxProcessRules;

// How the child is started beyond its arguments.
struct SpawnOptions {
  // Given to the engine as XRAY_LOCATION_ASSET when not empty.
  std::string assetDir;
  // Linux: the group id the child runs under, with no supplementary groups (0 keeps the service's);
  // taken only by a root service, and left out where the system refuses it.
  uint32_t group = 0;
};

// The child's environment: the service's (inherited, "NAME=value" entries) without any variable
// the engine reads under its own prefix, whatever its spelling (Xray takes "xray.location.asset"
// before "XRAY_LOCATION_ASSET", and "xray.tun.fd" would hand it a descriptor in place of its
// adapter), and with XRAY_LOCATION_ASSET set to assetDir when that is not empty.
std::vector<std::string> EngineEnvironment(const std::vector<std::string>& inherited, const std::string& assetDir);

class Process {
 public:
  // Bytes of output kept (the rest is read and dropped).
  static constexpr size_t kOutputCap = 64 << 10;

  // Starts argv[0] with the arguments that follow; `input` is written to its standard input, which
  // is then closed. Standard output and error both go to one collected stream. The child is killed
  // when the service dies.
  static Result<std::unique_ptr<Process>> Spawn(const std::vector<std::string>& argv, std::string input,
                                                const SpawnOptions& how = {});

  ~Process();  // stops the process if Stop was not called
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  bool Exited() const EXCLUDES(mu_);
  // Waits at most d for the process to end; true when it has.
  bool WaitExit(Duration d) EXCLUDES(mu_);
  // The output collected so far, after waiting at most `wait` for the stream to end.
  std::string Output(Duration wait) EXCLUDES(mu_);
  // Forgets the output and keeps no more of it (after a good start it is only the engine's log, which
  // names the sites the user visits).
  void DropOutput() EXCLUDES(mu_);
  // The code the process exited with; -1 while it runs or when a signal ended it.
  int ExitCode() const EXCLUDES(mu_);
  // "код N" or "сигнал N" once exited.
  std::string ExitText() const EXCLUDES(mu_);

  // SIGTERM, up to `grace` for the exit, then SIGKILL; reaps the process and joins its threads.
  // Errors: the engine had died with a failure status before, or had to be killed. Idempotent.
  // On Windows the engine has no signal to take: its job object is ended at once, and `grace`
  // bounds the wait for the exit.
  Error Stop(Duration grace) EXCLUDES(stopMu_, mu_);

  struct Native;  // what a platform holds beyond the pid (Windows: the process and job handles)

 private:
  Process();

  int pid_ = -1;
  std::unique_ptr<Native> native_;
  net::Fd wakeRead_, wakeWrite_;  // ends the pipe threads when a grandchild keeps a pipe open
  std::thread writer_, reader_, waiter_;

  // Waits at most d for both pipe threads to finish; true when they have.
  bool pipesDone(Duration d) REQUIRES(mu_);
  // Where Stop starts on every platform: whether the process had ended before, and the error when
  // it had ended with a failure.
  struct Ended {
    bool before = false;
    Error err;
  };
  Ended endedBefore() const EXCLUDES(mu_);
  std::string exitTextLocked() const REQUIRES(mu_);

  // The pipe and exit threads write these; cv_ tells of each change.
  mutable net::Mutex mu_;
  net::CondVar cv_;
  std::string output_ GUARDED_BY(mu_);
  bool outputDone_ GUARDED_BY(mu_) = false;
  bool inputDone_ GUARDED_BY(mu_) = false;
  bool keepOutput_ GUARDED_BY(mu_) = true;
  bool exited_ GUARDED_BY(mu_) = false;
  int exitCode_ GUARDED_BY(mu_) = 0;
  int exitSignal_ GUARDED_BY(mu_) = 0;  // stays 0 on Windows

  // Held for the whole of Stop, so a second caller finds it done.
  net::Mutex stopMu_ ACQUIRED_BEFORE(mu_);
  bool stopped_ GUARDED_BY(stopMu_) = false;
};

}  // namespace tervik::engine
