// The parts of the engine process that are the same on every platform: its environment, what it
// printed and whether it has ended, read under its lock.
#include "client/engine/process.h"

#include <fmt/format.h>

namespace tervik::engine {

namespace {

// The name as the engine compares it: upper case, dots as underscores.
std::string engineName(std::string_view entry) {
  // A Windows entry such as "=C:=C:\\" has its name after a leading "=".
  size_t eq = entry.find('=', entry.empty() ? 0 : 1);
  std::string name(entry.substr(0, eq));
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '.') c = '_';
  }
  return name;
}

}  // namespace

std::vector<std::string> EngineEnvironment(const std::vector<std::string>& inherited, const std::string& assetDir) {
  std::vector<std::string> out;
  out.reserve(inherited.size() + 1);
  for (const std::string& e : inherited) {
    if (engineName(e).rfind("XRAY_", 0) == 0) continue;
    out.push_back(e);
  }
  if (!assetDir.empty()) out.push_back("XRAY_LOCATION_ASSET=" + assetDir);
  return out;
}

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
  while (!outputDone_ && cv_.waitUntil(mu_, until)) {}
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
