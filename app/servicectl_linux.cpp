#include "app/servicectl.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "app/usertext.h"
#include "client/net/fd.h"

extern char** environ;

namespace tervik::app {

namespace {

constexpr const char* kDest = "org.freedesktop.systemd1";

// Prefers the message from the bus and falls back to the errno text. sd-bus returns errors as
// negative errno values, so r = -13 is looked up as 13.
std::string busErrorText(const sd_bus_error& e, int r) {
  if (e.message && *e.message) return e.message;
  return std::strerror(r < 0 ? -r : r);
}

// Frees the error's strings on each return path; it must start as SD_BUS_ERROR_NULL so that
// freeing an unused one does nothing.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
};

// The program's output kept for its message; the rest is read and dropped so it never blocks.
constexpr size_t kMaxOutput = 16 * 1024;

// Appends what fd has now to out (up to kMaxOutput); false once the writer side has closed. Reads
// at most 64 KiB a call, so a program that writes without end still lets the caller look at the
// clock.
bool drain(int fd, std::string& out) {
  char buf[4096];
  for (int round = 0; round < 16; ++round) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, std::min(static_cast<size_t>(n), kMaxOutput - std::min(kMaxOutput, out.size())));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// Reaps a child this process will not wait for, so it does not stay a zombie.
void reapLater(pid_t pid) {
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  }).detach();
}

// Why the system bus could not be opened, in words (the C library's own are English).
std::string busOpenText(int err) {
  switch (err) {
    case ENOENT:
    case ECONNREFUSED:
      return "системная шина D-Bus не запущена";
    case EACCES:
    case EPERM:
      return "нет доступа к системной шине D-Bus";
    default:
      return fmt::format("системная шина D-Bus не открывается (ошибка {})", err);
  }
}

}  // namespace

std::string StateText(const UnitState& u) {
  // Tested first, because systemd reports a unit it cannot find as "inactive" too, which would
  // otherwise read as stopped with code 0.
  if (u.load == "not-found") return "не установлена";
  if (u.active == "active" || u.active == "reloading") return "запущена";
  if (u.active == "activating") return "запускается";
  if (u.active == "deactivating") return "останавливается";
  if (u.active == "inactive" || u.active == "failed") return fmt::format("остановлена (код {})", u.exitCode);
  return "состояние " + u.active;
}

std::string serviceState() {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_system(&raw);
  if (r < 0) return std::string("диспетчер служб недоступен: ") + busOpenText(-r);
  std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw, sd_bus_flush_close_unref);
  // A hung manager must not hold the page's call for the library's default 25 s.
  sd_bus_set_method_call_timeout(bus.get(), 5'000'000);

  std::string path;
  {
    BusError err;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus.get(), kDest, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                           "LoadUnit", &err.e, &reply, "s", kServiceUnit);
    if (r < 0) {
      if (sd_bus_error_has_name(&err.e, "org.freedesktop.systemd1.NoSuchUnit")) return "не установлена";
      if (sd_bus_error_has_names(&err.e, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER,
                                 SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_TIMEOUT))
        return "диспетчер служб недоступен: " + busErrorText(err.e, r);
      return "не открывается: " + busErrorText(err.e, r);
    }
    const char* p = nullptr;
    r = sd_bus_message_read(reply, "o", &p);
    if (r >= 0 && p) path = p;
    sd_bus_message_unref(reply);
    if (r < 0) return std::string("не открывается: ") + std::strerror(-r);
  }

  UnitState u;
  auto text = [&](const char* iface, const char* name, std::string& out) -> std::string {
    BusError err;
    char* v = nullptr;
    int rr = sd_bus_get_property_string(bus.get(), kDest, path.c_str(), iface, name, &err.e, &v);
    if (rr < 0) return "состояние не читается: " + busErrorText(err.e, rr);
    out = v ? v : "";
    free(v);
    return "";
  };
  for (auto [name, out] : {std::pair{"LoadState", &u.load}, {"ActiveState", &u.active}, {"SubState", &u.sub}}) {
    if (auto e = text("org.freedesktop.systemd1.Unit", name, *out); !e.empty()) return e;
  }
  if (u.load != "not-found") {
    BusError err;
    int32_t code = 0;
    r = sd_bus_get_property_trivial(bus.get(), kDest, path.c_str(), "org.freedesktop.systemd1.Service",
                                    "ExecMainStatus", &err.e, 'i', &code);
    if (r < 0) return "состояние не читается: " + busErrorText(err.e, r);
    u.exitCode = code;
  }
  return StateText(u);
}

std::string runServiceWith(const std::string& program, const std::string& word, bool asRoot,
                           std::chrono::milliseconds limit) {
  if (::access(program.c_str(), X_OK) != 0) return "не найдена программа службы " + program;
  std::vector<std::string> args;
  if (!asRoot) args.push_back("pkexec");
  args.push_back(program);
  args.push_back(word);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The program's own words (its stdout and stderr) are the reason when it fails.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("канал к программе службы: ") + std::strerror(errno);
  net::Fd readEnd(fds[0]), writeEnd(fds[1]);
  // Only this side waits without blocking; the program writes as to any pipe.
  ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), STDERR_FILENO);
  pid_t pid = 0;
  int e = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  writeEnd = net::Fd();
  if (e != 0) return fmt::format("{} не запускается: {}", argv[0], std::strerror(e));

  auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;
  std::string output;
  bool open = true;
  for (;;) {
    if (open) open = drain(readEnd.get(), output);
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return std::string("ожидание службы: ") + std::strerror(errno);
    if (std::chrono::steady_clock::now() >= end) {
      // An unanswered prompt is given up; a program already running as root is out of reach and
      // ends by itself.
      ::kill(pid, SIGTERM);
      reapLater(pid);
      return "нет ответа от программы службы";
    }
    // Wakes on output or after 20 ms to look at the child again.
    pollfd p{readEnd.get(), POLLIN, 0};
    if (::poll(&p, open ? 1 : 0, 20) < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // What it wrote last; a child it left behind may hold the pipe open, so nothing here waits.
  if (open) drain(readEnd.get(), output);
  if (WIFSIGNALED(st)) return fmt::format("программа службы прервана сигналом {}", WTERMSIG(st));
  int code = WEXITSTATUS(st);
  if (code == 0) return "";
  if (!asRoot && code == 126) return "запрос прав администратора отклонён";
  if (!asRoot && code == 127) return "права администратора не получены";
  std::string said = OneLine(output);
  if (said.empty()) return fmt::format("программа службы закончилась с кодом {}", code);
  return fmt::format("программа службы закончилась с кодом {}: {}", code, said);
}

std::string runService(const std::string& word) {
  auto exe = ownExecutable();
  if (exe.empty()) return "не найден путь программы окна";
  // For example, "/opt/x/window" gives "/opt/x/tervik-service".
  auto program = (std::filesystem::path(exe).parent_path() / "tervik-service").string();
  return runServiceWith(program, word, ::geteuid() == 0, std::chrono::minutes(5));
}

// Reads up to three numbers and stops at the first character that does not fit: "6.8-rc1" gives 6
// and 8, ends at the dash and returns "6.8.0".
std::string ReleaseNumbers(const std::string& release) {
  int n[3] = {0, 0, 0};
  size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    if (i >= release.size() || !std::isdigit(static_cast<unsigned char>(release[i]))) break;
    long v = 0;
    while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) {
      // The cap keeps a long run of digits from overflowing; the remaining digits are still
      // consumed.
      v = std::min<long>(v * 10 + (release[i] - '0'), 999'999);
      ++i;
    }
    n[k] = static_cast<int>(v);
    if (i < release.size() && release[i] == '.') ++i;
    else break;
  }
  return fmt::format("{}.{}.{}", n[0], n[1], n[2]);
}

std::string winVersion() {
  struct utsname u {};
  if (::uname(&u) != 0) return "0.0.0";
  return ReleaseNumbers(u.release);
}

std::string ownExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : p.string();
}

// Here args excludes argv[0], which is filled with program. The path is used without a search in
// PATH.
bool spawnDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own keeps the new process from being hung up with this one's terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int e = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (e != 0) return false;
  // Despite its new session it is still a child of this process, so it has to be reaped if it ends
  // first.
  reapLater(pid);
  return true;
}

void waitExit(int pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return;
  net::Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  int openErr = errno;
  if (fd.valid()) {
    pollfd p{fd.get(), POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {}
    return;
  }
  if (openErr != ENOSYS) return;  // ESRCH: already gone
  auto end = std::chrono::steady_clock::now() + limit;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace tervik::app
