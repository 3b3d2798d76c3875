#include "client/net/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace tervik::net {

Logger::Logger() = default;

Logger::~Logger() {
  if (fd_ != 2) ::close(fd_);
}

Result<Fd> OpenLogFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO with no reader fails at once instead of waiting.
  Fd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!f.valid()) {
    if (errno == ELOOP) return Error::New("open " + path + ": символическая ссылка вместо файла");
    return Error::New("open " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return Error::New("open " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error::New("open " + path + ": не обычный файл");
  // A log left with wider rights by hand goes back to owner-only; blocking writes from here on.
  if ((st.st_mode & 0777) != 0600) (void)::fchmod(f.get(), 0600);
  int fl = ::fcntl(f.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(f.get(), F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

Error Logger::Open(const std::string& path) {
  auto f = OpenLogFile(path);
  if (!f) return f.error();
  struct stat st {};
  const uint64_t size = ::fstat(f->get(), &st) == 0 ? uint64_t(st.st_size) : 0;
  int fd = f->release();
  MutexLock l(mu_);
  if (fd_ != 2) ::close(fd_);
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
  if (fd_ != 2) ::close(fd_);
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
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
    size_ += uint64_t(n);
  }
  if (rotateAbove_ == 0 || path_.empty() || size_ <= rotateAbove_) return;
  // Under the lock like the write itself: the next line goes to the new file.
  if (::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) {
    size_ = 0;  // tried again after as many bytes once more
    return;
  }
  auto f = OpenLogFile(path_);
  if (!f) return;  // the old file, under its new name, takes the lines meanwhile
  ::close(fd_);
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
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

}  // namespace tervik::net
