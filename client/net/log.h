// The logger: one line per event, "YYYY/MM/DD HH:MM:SS message" in local time, no levels.
// Safe for concurrent use; each line is written with one write call.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/net/error.h"
#include "client/net/fd.h"
#include "client/net/sync.h"

namespace tervik::net {

class Logger {
 public:
  // Writes to standard error until Open is called.
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Appends to the file at path (see OpenLogFile); lines go there from now on. On failure the
  // logger keeps its current destination.
  Error Open(const std::string& path) EXCLUDES(mu_);
  // Back to standard error; closes any file.
  void UseStderr() EXCLUDES(mu_);
  // While a file is open: once it grows above bytes, it is renamed with ".1" appended (replacing an
  // earlier one) and a new file is begun, so lines that any local account can cause (one per
  // "disconnect", say) never fill the disk. 0 (the default): never.
  void RotateAbove(uint64_t bytes) EXCLUDES(mu_);

  // One line; a trailing line feed in msg is not doubled.
  void Print(std::string_view msg) EXCLUDES(mu_);
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) {
    Print(fmt::format(f, std::forward<A>(a)...));
  }

 private:
  // Held across the write: one line is one write, and the file cannot change under it.
  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = 2;
  std::string path_ GUARDED_BY(mu_);  // of fd_, when a file
  uint64_t size_ GUARDED_BY(mu_) = 0;
  uint64_t rotateAbove_ GUARDED_BY(mu_) = 0;
};

// Opens a log file for appending: created with mode 0600 (an existing one is put back to 0600), never
// through a symbolic link, and only when it is a regular file (a FIFO or device in its place is
// refused without waiting).
Result<Fd> OpenLogFile(const std::string& path);

// The process-wide logger that packages log to.
Logger& Log();

// "YYYY/MM/DD HH:MM:SS " of the current local time.
std::string LogPrefix();

}  // namespace tervik::net
