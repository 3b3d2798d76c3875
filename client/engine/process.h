// The engine's child process: started with its configuration on standard input, its output
// collected, stopped (SIGTERM then SIGKILL on Linux; its job object ended on Windows), always
// reaped. Internal to the engine package.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/net/context.h"
#include "client/net/error.h"
#include "client/net/fd.h"

namespace tervik::engine {

using tervik::net::Duration;
using tervik::net::Error;
using tervik::net::Result;

class Process {
 public:
  // Bytes of output kept (the rest is read and dropped).
  static constexpr size_t kOutputCap = 64 << 10;

  // Starts argv[0] with the arguments that follow; `input` is written to its standard input, which
  // is then closed. Standard output and error both go to one collected stream. The child is killed
  // when the service dies.
  static Result<std::unique_ptr<Process>> Spawn(const std::vector<std::string>& argv, std::string input);

  ~Process();  // stops the process if Stop was not called
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  bool Exited() const;
  // Waits at most d for the process to end; true when it has.
  bool WaitExit(Duration d);
  // The output collected so far, after waiting at most `wait` for the stream to end.
  std::string Output(Duration wait);
  // Forgets the output and keeps no more of it (after a good start it is only the engine's log, which
  // names the sites the user visits).
  void DropOutput();
  // The code the process exited with; -1 while it runs or when a signal ended it.
  int ExitCode() const;
  // "код N" or "сигнал N" once exited.
  std::string ExitText() const;

  // SIGTERM, up to `grace` for the exit, then SIGKILL; reaps the process and joins its threads.
  // Errors: the engine had died with a failure status before, or had to be killed. Idempotent.
  // On Windows the engine has no signal to take: its job object is ended at once, and `grace`
  // bounds the wait for the exit.
  Error Stop(Duration grace);

  struct Native;  // what a platform holds beyond the pid (Windows: the process and job handles)

 private:
  Process();

  int pid_ = -1;
  std::unique_ptr<Native> native_;
  net::Fd wakeRead_, wakeWrite_;  // ends the pipe threads when a grandchild keeps a pipe open
  std::thread writer_, reader_, waiter_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool outputDone_ = false;
  bool inputDone_ = false;
  bool keepOutput_ = true;
  bool exited_ = false;
  int exitCode_ = 0;
  int exitSignal_ = 0;

  std::mutex stopMu_;
  bool stopped_ = false;
};

}  // namespace tervik::engine
