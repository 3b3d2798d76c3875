// The parts of the engine process that are the same on every platform: what it printed and whether
// it has ended, read under its lock.
#include "client/engine/process.h"

#include <mutex>

namespace tervik::engine {

bool Process::Exited() const {
  std::lock_guard<std::mutex> l(mu_);
  return exited_;
}

int Process::ExitCode() const {
  std::lock_guard<std::mutex> l(mu_);
  return exited_ && exitSignal_ == 0 ? exitCode_ : -1;
}

std::string Process::Output(Duration wait) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait_for(l, wait, [this] { return outputDone_; });
  return output_;
}

void Process::DropOutput() {
  std::lock_guard<std::mutex> l(mu_);
  keepOutput_ = false;
  output_.clear();
  output_.shrink_to_fit();
}

}  // namespace tervik::engine
