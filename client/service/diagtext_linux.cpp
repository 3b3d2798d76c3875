// The POSIX halves of the report's helpers: reading a log's end and the kernel release.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include "client/net/fd.h"
#include "client/service/diagtext.h"

namespace tervik::service {

namespace {

constexpr const char* kMissing = "(нет)\n";

}  // namespace

std::string tail(const std::string& path, size_t lines) {
  // No following links and no waiting on a FIFO: the logs folder is the service's, but what is in
  // it is not trusted to be a plain file.
  net::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return kMissing;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kMissing;

  // Straight to the end: a log of any size costs one read of its last kTailBytes.
  off_t offset = st.st_size > off_t(kTailBytes) ? st.st_size - off_t(kTailBytes) : 0;
  // The file may grow while it is read; what was there at the stat is enough.
  std::string buf(size_t(st.st_size - offset), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd.get(), buf.data() + got, buf.size() - got, offset + off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  buf.resize(got);

  return lastLines(buf, lines);
}

const char* systemName() { return "Linux"; }

std::string winVersion() {
  struct utsname u {};
  if (::uname(&u) != 0) return releaseVersion("");
  return releaseVersion(u.release);
}

}  // namespace tervik::service
