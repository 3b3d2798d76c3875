#include "client/net/log.h"

#include <ctime>

#include "client/net/files.h"
#include "client/net/localtime.h"
#include "client/net/logfile.h"

namespace tervik::net {

Logger::Logger() = default;

Logger::~Logger() {
  if (fd_ != 2) CloseFd(fd_);
}

Error Logger::Open(const std::string& path) {
  auto f = OpenLogFile(path);
  if (!f) return f.error();
  const uint64_t size = FileSize(f->get());
  int fd = f->release();
  MutexLock l(mu_);
  if (fd_ != 2) CloseFd(fd_);
  fd_ = fd;
  path_ = path;
  size_ = size;
  return {};
}

void Logger::RotateAbove(uint64_t bytes) {
  MutexLock l(mu_);
  rotateAbove_ = bytes;
}

void Logger::UseStderr() {
  MutexLock l(mu_);
  if (fd_ != 2) CloseFd(fd_);
  fd_ = 2;
  path_.clear();
}

void Logger::Print(std::string_view msg) {
  std::string line = LogPrefix();
  line.append(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  MutexLock l(mu_);
  // One write per line, so lines of several processes appending to one file never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    int64_t n = WriteSome(fd_, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
    size_ += uint64_t(n);
  }
  if (rotateAbove_ == 0 || path_.empty() || size_ <= rotateAbove_) return;
  // Under the lock like the write itself: the next line goes to the new file.
  if (!RenameReplacing(path_, path_ + ".1")) {
    size_ = 0;  // tried again after as many bytes once more
    return;
  }
  auto f = OpenLogFile(path_);
  if (!f) return;  // the old file, under its new name, takes the lines meanwhile
  CloseFd(fd_);
  fd_ = f->release();
  size_ = 0;
}

Logger& Log() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* l = new Logger();
  return *l;
}

std::string LogPrefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  LocalTime(t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

}  // namespace tervik::net
