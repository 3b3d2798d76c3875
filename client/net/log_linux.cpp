#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/net/log.h"
#include "client/net/logfile.h"

namespace tervik::net {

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

void CloseFd(int fd) { ::close(fd); }

uint64_t FileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

int64_t WriteSome(int fd, const char* p, size_t n) {
  for (;;) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    return w;
  }
}

}  // namespace tervik::net
