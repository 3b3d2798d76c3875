// The command words on Linux: the service is the systemd unit tervik.service, managed through
// systemctl; "start", "stop" and "off" re-run this program through pkexec when not root.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "client/ipc/pipe.h"
#include "client/net/text.h"
#include "client/service/commands.h"

extern char** environ;

namespace tervik::service {

namespace {

using net::Error;

constexpr const char* kDescription = "Туннель tervik: держит подключение, пока окно закрыто.";

// systemctl's complaint as one line.
std::string oneLine(std::string_view text, int code) {
  std::string out;
  for (char c : net::TrimSpace(text)) {
    if (c == '\r') continue;
    if (c == '\n') {
      out += "; ";
    } else {
      out += c;
    }
  }
  return out.empty() ? "код выхода " + std::to_string(code) : out;
}

// systemctl with arguments; a non-zero exit becomes an error carrying systemctl's own words.
Error systemctl(const System& sys, std::vector<std::string> args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  Ran r = sys.run(argv, true);
  if (!r.error.ok()) return r.error;
  if (r.code == 0) return {};
  std::string why = oneLine(r.err, r.code);
  std::string cmd = "systemctl";
  for (auto& a : args) cmd += " " + a;
  return Error::New(cmd + ": " + why);
}

// Whether systemd knows the unit. An error when systemctl cannot answer (no systemd running).
net::Result<bool> installed(const System& sys) {
  Ran r = sys.run({"systemctl", "show", "--property=LoadState", "--value", kUnitName}, true);
  if (!r.error.ok()) return r.error;
  if (r.code != 0) {
    return Error::New("systemctl show: " + oneLine(r.err, r.code));
  }
  std::string state(net::TrimSpace(r.out));
  return state != "not-found" && !state.empty();
}

// Stops the service and waits for it (systemctl stop returns once it is down). Not installed or not
// running is success.
Error control(const System& sys) {
  auto have = installed(sys);
  if (!have.ok()) return have.error();
  if (!*have) return {};
  return systemctl(sys, {"stop", kUnitName});
}

Error removeService(const System& sys) {
  auto have = installed(sys);
  if (!have.ok()) return have.error();
  if (!*have && !sys.exists(sys.unitPath)) return {};
  if (Error e = systemctl(sys, {"disable", kUnitName}); !e.ok()) return e;
  if (Error e = sys.removeFile(sys.unitPath); !e.ok()) return e;
  return systemctl(sys, {"daemon-reload"});
}

// A start asked for by the installer or the window. The start limit of the unit counts manual
// starts too, so a user who switched the service off and on a few times in a day would be refused;
// clearing the count first keeps the limit for crash restarts only. A unit that is not loaded makes
// reset-failed complain; the start that follows gives the real answer.
Error startUnit(const System& sys) {
  (void)sys.run({"systemctl", "reset-failed", kUnitName}, true);
  return systemctl(sys, {"start", kUnitName});
}

int fail(std::ostream& err, const Error& e) {
  err << e.text() << "\n";
  return 1;
}

// systemd's ExecStart word: always quoted; specifiers and variables doubled.
net::Result<std::string> execWord(const std::string& exe) {
  std::string w = "\"";
  for (char c : exe) {
    if (c == '\n' || c == '\r') return Error::New("путь программы содержит перевод строки");
    if (c == '\\' || c == '"') w += '\\';
    if (c == '%') w += '%';
    if (c == '$') w += '$';
    w += c;
  }
  return w + "\"";
}

}  // namespace

// The sandbox of the service. It runs as root because it owns the routing table, the firewall and
// the resolver file; what root can do beyond that is taken away here. What stays open, and why:
// - User: root. The resolver file, the data directory and the machine key are root's, and the
//   engine child needs the same rights for its TUN device and routes.
// - PrivateNetwork, PrivateUsers, IPAddressDeny: the service is the machine's network; its
//   capabilities must act on the host's network namespace, and every address is a server.
// - PrivateDevices: the engine opens /dev/net/tun; DevicePolicy=closed with that one device instead.
// - ProtectKernelTunables: the connect writes the interfaces' rp_filter under /proc/sys.
// - ProtectProc, ProcSubset: the process list, the other clients' warning and the engine's process
//   rules read every account's /proc/PID (hence CAP_SYS_PTRACE for their exe links).
// - ProtectSystem=strict keeps /usr, /boot and /var read-only; /etc stays writable as a whole (the
//   resolver file is replaced by a rename next to it, which a bound single file cannot take, and the
//   machine key lives in /etc/tervik), as does /run for the socket.
// - CapabilityBoundingSet: CAP_NET_ADMIN for routes, nftables and the TUN device, CAP_NET_RAW and
//   CAP_NET_BIND_SERVICE for the engine's sockets, CAP_SYS_PTRACE for other accounts' /proc/PID/exe,
//   CAP_SETGID for the engine's own group, by which the DNS guard lets its lookups through.
//   No CAP_DAC_OVERRIDE, CAP_CHOWN or CAP_FOWNER: every file the service touches is root's own.
// - SystemCallFilter: @system-service keeps @privileged's chown family (the machine key's rights
//   are put back) and @resources (the descriptor limit is raised at start); a call outside it fails
//   with EPERM rather than killing the service in the middle of a route change.
// - Updates run dpkg in a transient unit of their own (systemd-run), outside this sandbox.
const char* const kUnitSandbox =
    "NoNewPrivileges=yes\n"
    "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE CAP_SYS_PTRACE CAP_SETGID\n"
    "AmbientCapabilities=\n"
    "ProtectSystem=strict\n"
    "ReadWritePaths=/etc /run\n"
    "StateDirectory=tervik\n"
    "StateDirectoryMode=0700\n"
    "ProtectHome=yes\n"
    "PrivateTmp=yes\n"
    "PrivateMounts=yes\n"
    "DevicePolicy=closed\n"
    "DeviceAllow=/dev/net/tun rw\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "RemoveIPC=yes\n"
    "UMask=0077\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallErrorNumber=EPERM\n";

net::Result<std::string> UnitText(const std::string& exe) {
  auto word = execWord(exe);
  if (!word.ok()) return word.error();
  std::string t;
  t += "[Unit]\n";
  t += std::string("Description=") + kDescription + "\n";
  t += "After=network-online.target\n";
  t += "Wants=network-online.target\n";
  // Three restarts after failures within a day. systemd counts every start against this limit,
  // the first one included; the deliberate starts of "install" and "start" clear the count first
  // (startUnit), so only the automatic restarts are limited.
  t += "StartLimitIntervalSec=86400\n";
  t += "StartLimitBurst=4\n";
  t += "\n[Service]\n";
#ifdef TERVIK_HAVE_SYSTEMD
  // Ready once the socket listens, so "start" returns when the window can already talk to it.
  t += "Type=notify\n";
#else
  t += "Type=simple\n";
#endif
  t += "ExecStart=" + *word + "\n";
  t += "Restart=on-failure\n";
  t += "RestartSec=3\n";
  // The stop routine waits up to 20 s for the tunnel to come down.
  t += "TimeoutStopSec=30\n";
  // The stop signal goes to the service alone: it closes the engine and removes its routes in
  // its own order; whatever is left over is killed at the end.
  t += "KillMode=mixed\n";
  t += kUnitSandbox;
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

int install(const System& sys, std::ostream& out, std::ostream& err) {
  auto exe = sys.exePath();
  if (!exe.ok()) return fail(err, exe.error());
  auto text = UnitText(*exe);
  if (!text.ok()) return fail(err, text.error());
  auto have = installed(sys);
  if (!have.ok()) return fail(err, have.error());
  if (*have) {
    (void)control(sys);
    if (Error e = removeService(sys); !e.ok()) return fail(err, e);
  }
  if (Error e = sys.writeFile(sys.unitPath, *text); !e.ok()) return fail(err, e);
  if (Error e = systemctl(sys, {"daemon-reload"}); !e.ok()) return fail(err, e);
  if (Error e = systemctl(sys, {"enable", kUnitName}); !e.ok()) return fail(err, e);
  if (Error e = startUnit(sys); !e.ok()) return fail(err, e);
  return 0;
}

int uninstall(const System& sys, std::ostream& out, std::ostream& err) {
  (void)control(sys);
  Error e = removeService(sys);
  // Routes left by a run that never took its tunnel down go even when the unit is gone already.
  if (sys.removeLeftovers) sys.removeLeftovers();
  return !e.ok() ? fail(err, e) : 0;
}

int elevated(const System& sys, const std::string& word, std::ostream& out, std::ostream& err) {
  if (!sys.isRoot()) {
    auto exe = sys.exePath();
    if (!exe.ok()) return fail(err, exe.error());
    // pkexec asks for the password and runs the root copy, which prints its own texts.
    Ran r = sys.run({"pkexec", *exe, word}, false);
    if (!r.error.ok()) return fail(err, Error::Wrap("pkexec не запустился", r.error));
    if (r.code == 126 || r.code == 127) {
      return fail(err, Error::New("повышение прав не получено (pkexec: код " + std::to_string(r.code) + ")"));
    }
    return r.code == 0 ? 0 : 1;
  }
  Error e;
  if (word == "off") {
    if (sys.disconnect) sys.disconnect(net::Context().WithTimeout(sys.timings.offCall));
    e = control(sys);
    if (!e.ok()) {
      err << kOffFailed << e.text() << "\n";
      return 1;
    }
    // A service that crashed with the tunnel up took nothing down; stopped now, it cannot object.
    if (sys.removeLeftovers) sys.removeLeftovers();
    out << kOffDone << "\n";
    return 0;
  }
  if (word == "start") {
    e = startUnit(sys);
  } else {
    e = control(sys);
  }
  return !e.ok() ? fail(err, e) : 0;
}

namespace {

Ran runProgram(const std::vector<std::string>& argv, bool capture) {
  Ran r;
  int outp[2] = {-1, -1}, errp[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (capture) {
    if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0) {
      r.error = Error::New(std::string("pipe: ") + std::strerror(errno));
      for (int fd : {outp[0], outp[1], errp[0], errp[1]})
        if (fd >= 0) ::close(fd);
      posix_spawn_file_actions_destroy(&fa);
      return r;
    }
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (capture) {
    ::close(outp[1]);
    ::close(errp[1]);
  }
  if (rc != 0) {
    r.error = Error::New(argv[0] + ": " + std::strerror(rc));
    if (capture) {
      ::close(outp[0]);
      ::close(errp[0]);
    }
    return r;
  }
  if (capture) {
    pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    std::string* dst[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          dst[i]->append(buf, size_t(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    for (auto& f : fds)
      if (f.fd >= 0) ::close(f.fd);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace

System RealSystem() {
  System s;
  s.run = runProgram;
  s.isRoot = [] { return ::geteuid() == 0; };
  s.exePath = []() -> net::Result<std::string> {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error::New("путь программы не найден: " + ec.message());
    return p.string();
  };
  // systemd gives each service run an INVOCATION_ID and starts it as a direct child of PID 1; both
  // together tell a service start from a shell that merely inherited the variable.
  s.startedBySystemd = [] {
    const char* id = std::getenv("INVOCATION_ID");
    return id && *id && ::getppid() == 1;
  };
  s.exists = [](const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
  };
  s.writeFile = [](const std::string& p, const std::string& text) -> Error {
    std::string tmp = p + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Error::New(tmp + ": " + std::strerror(errno));
    ssize_t n = ::write(fd, text.data(), text.size());
    int werr = errno;
    ::close(fd);
    if (n != ssize_t(text.size())) {
      ::unlink(tmp.c_str());
      return Error::New(tmp + ": " + std::strerror(werr));
    }
    if (::rename(tmp.c_str(), p.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return Error::New(p + ": " + std::strerror(e));
    }
    return {};
  };
  s.removeFile = [](const std::string& p) -> Error {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Error::New(p + ": " + std::strerror(errno));
    return {};
  };
  s.disconnect = [](const net::Context& ctx) {
    ipc::Request req;
    req.Op = "disconnect";
    (void)ipc::Call(ctx, req, ipc::kSocketPath);
  };
  s.removeLeftovers = [] { removeLeftovers(HostOptions{}); };
  s.serve = run;
  return s;
}

}  // namespace tervik::service
