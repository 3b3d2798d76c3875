#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "client/net/error.h"

namespace tervik::sysnet {

// What a system tool wrote (standard output and error together, at most kToolOutputCap bytes) and
// how it ended.
struct ToolExit {
  static constexpr size_t kToolOutputCap = 2048;

  std::string output;
  int status = 0;  // as waitpid gives it

  bool ok() const;
  // The output on one line, at most 300 bytes, or the exit code or signal when it wrote nothing.
  std::string why() const;
};

// Runs argv (no shell; argv[0] a full path, the service never searches PATH) with `input` on its
// standard input and a fixed environment, the service's signal mask and ignored signals reset. A tool
// still running after `limit` is killed. Errors name the tool as `name`: it could not be started, or
// it did not end in time. Blocks for at most `limit`; safe to call from any thread.
net::Result<ToolExit> RunTool(const std::vector<std::string>& argv, std::string_view input, std::chrono::seconds limit,
                              std::string_view name);

}  // namespace tervik::sysnet
