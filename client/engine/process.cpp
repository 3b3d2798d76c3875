// The parts of the engine process that are the same on every platform: what it printed and whether
// it has ended, read under its lock.
#include "client/engine/process.h"

#include <fmt/format.h>

namespace tervik::engine {

bool Process::Exited() const {
  net::MutexLock l(mu_);
  return exited_;
}

bool Process::WaitExit(Duration d) {
  net::MutexLock l(mu_);
  if (d == Duration::max()) {
    // A deadline from max() would overflow the clock.
    while (!exited_) cv_.wait(mu_);
    return true;
  }
  const auto until = net::Clock::now() + d;
  while (!exited_) {
    if (!cv_.waitUntil(mu_, until)) return exited_;
  }
  return true;
}

std::string Process::ExitText() const {
  net::MutexLock l(mu_);
  return exitTextLocked();
}

std::string Process::exitTextLocked() const {
  if (!exited_) return "работает";
  if (exitSignal_ != 0) return fmt::format("сигнал {}", exitSignal_);
  return fmt::format("код {}", exitCode_);
}

Process::Ended Process::endedBefore() const {
  net::MutexLock l(mu_);
  Ended e;
  e.before = exited_;
  if (exited_ && (exitSignal_ != 0 || exitCode_ != 0))
    e.err = Error::New(fmt::format("ядро завершилось само ({})", exitTextLocked()));
  return e;
}

int Process::ExitCode() const {
  net::MutexLock l(mu_);
  return exited_ && exitSignal_ == 0 ? exitCode_ : -1;
}

std::string Process::Output(Duration wait) {
  net::MutexLock l(mu_);
  const auto until = net::Clock::now() + wait;
  while (!outputDone_ && cv_.waitUntil(mu_, until)) {
  }
  return output_;
}

bool Process::pipesDone(Duration d) {
  const auto until = net::Clock::now() + d;
  while (!(outputDone_ && inputDone_)) {
    if (!cv_.waitUntil(mu_, until)) return outputDone_ && inputDone_;
  }
  return true;
}

void Process::DropOutput() {
  net::MutexLock l(mu_);
  keepOutput_ = false;
  output_.clear();
  output_.shrink_to_fit();
}

}  // namespace tervik::engine
