// Processes from /proc: the name is the base name of /proc/<pid>/exe's target, the path the target.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "client/procs/procs.h"

namespace tervik::procs {

namespace {

// A replaced or removed executable reads "<path> (deleted)"; the name is still the file's.
constexpr std::string_view kDeleted = " (deleted)";

// readlink of /proc/<pid>/exe; false with errno set when it cannot be read.
bool ReadExe(const char* pid, std::string& out) {
  char link[300];
  std::snprintf(link, sizeof link, "/proc/%s/exe", pid);
  char buf[PATH_MAX];
  ssize_t n = readlink(link, buf, sizeof buf);
  if (n < 0) return false;
  if (n == static_cast<ssize_t>(sizeof buf)) {  // truncated: treat as unreadable
    errno = ENAMETOOLONG;
    return false;
  }
  out.assign(buf, static_cast<size_t>(n));
  if (out.ends_with(kDeleted)) out.resize(out.size() - kDeleted.size());
  return true;
}

std::string ReadComm(const char* pid) {
  char file[300];
  std::snprintf(file, sizeof file, "/proc/%s/comm", pid);
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n <= 0) return "";
  std::string s(buf, static_cast<size_t>(n));
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

bool IsPid(const char* s) {
  if (!*s) return false;
  for (; *s; s++)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

std::string path(int pid) {
  std::string p;
  return ReadExe(std::to_string(pid).c_str(), p) ? p : std::string();
}

int parent(int pid) {
  char file[64];
  std::snprintf(file, sizeof file, "/proc/%d/stat", pid);
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so look after the last ')'.
  const char* close_paren = std::strrchr(buf, ')');
  if (!close_paren) return 0;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(close_paren + 1, " %c %d", &state, &ppid) != 2) return 0;
  return ppid;
}

bool ownChild(int pid) { return parent(pid) == static_cast<int>(getpid()); }

std::vector<Proc> list() {
  std::vector<Proc> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (!IsPid(e->d_name)) continue;
    Proc p;
    p.Pid = std::atoi(e->d_name);
    if (ReadExe(e->d_name, p.Path)) {
      auto slash = p.Path.rfind('/');
      p.Name = slash == std::string::npos ? p.Path : p.Path.substr(slash + 1);
    } else if (errno == EACCES || errno == EPERM) {
      // Another user's process: its name is still visible, its path is not.
      p.Name = ReadComm(e->d_name);
      if (p.Name.empty()) continue;
    } else {
      continue;  // a kernel thread (no executable) or a process that just ended
    }
    out.push_back(std::move(p));
  }
  closedir(d);
  return out;
}

}  // namespace tervik::procs
