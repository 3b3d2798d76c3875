#include "client/net/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace tervik::net {

Logger::Logger() = default;

Logger::~Logger() {
  if (fd_ != 2) ::close(fd_);
}

Error Logger::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  MutexLock l(mu_);
  if (fd_ != 2) ::close(fd_);
  fd_ = fd;
  return {};
}

void Logger::UseStderr() {
  MutexLock l(mu_);
  if (fd_ != 2) ::close(fd_);
  fd_ = 2;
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
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

Logger& Log() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* l = new Logger();
  return *l;
}

std::string LogPrefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

}  // namespace tervik::net
