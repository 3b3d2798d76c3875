/*
 * Writes a configuration to a temporary file, runs v2ray on it in a child process and collects the
 * exit code and output, with stdout and stderr sharing one pipe.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/core/v2ray_testutil.h"
#include "client/net/testing/tempdir.h"

namespace tervik::core::testing {

using tervik::net::testing::TempDir;

// Runs the Debian v2ray's configuration test on cfg; gives its exit code and output.
std::pair<int, std::string> V2rayTest(const Json& cfg) {
  TempDir dir;
  std::string path = dir.file("engine.json");
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    std::string text = DumpIndented(cfg);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("v2ray", "v2ray", "-test", "-config", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The pipe is drained before waitpid: a child that filled it would block on writing and never
  // exit. The loop ends only once every write end is closed, the parent's own included.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::unlink(path.c_str());
  // 127 is also what the child returns when v2ray could not be started; -1 means it did not exit
  // normally, for example on a signal.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

bool HaveV2ray() { return ::access("/usr/bin/v2ray", X_OK) == 0; }

}  // namespace tervik::core::testing
