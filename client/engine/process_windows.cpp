// Placeholder until the Windows process side (job object, pipes) lands: nothing can be started.
#include "client/engine/process.h"

namespace tervik::engine {

Result<std::unique_ptr<Process>> Process::Spawn(const std::vector<std::string>& argv, std::string) {
  return Error::New("запуск " + (argv.empty() ? std::string() : argv[0]) +
                    ": не поддерживается в этой сборке для Windows");
}

Process::~Process() = default;

bool Process::Exited() const { return true; }

bool Process::WaitExit(Duration) { return true; }

std::string Process::Output(Duration) { return ""; }

void Process::DropOutput() {}

std::string Process::ExitText() const { return "код 0"; }

Error Process::Stop(Duration) { return Error(); }

}  // namespace tervik::engine
