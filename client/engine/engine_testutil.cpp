/*
 * Supplies what the engine tests run against: launch commands, process checks, local servers and
 * configuration JSON. SsServer forks a real server and polls the kernel's socket table until that
 * very process owns the listening port, then keeps its pid for the destructor to kill and reap.
 * EchoServer runs in threads of the test program instead, which watch a shared stop flag.
 * Outbound, Freedom and DeadServer build outbounds that Config gathers into one document. Process
 * checks read /proc, so this is Linux only.
 */
#include "client/engine/engine_testutil.h"
#include "client/net/fd.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tervik::engine::testing {

using tervik::core::Json;

Launcher V2ray() { return {"/usr/bin/v2ray", "-config", "stdin:"}; }

// Empty arguments are dropped, not passed on as empty strings: Fake("busy", "f", "2") gives path,
// busy, f, 2, while an empty arg would move arg2 into its place.
Launcher Fake(const std::string& mode, const std::string& arg, const std::string& arg2) {
  Launcher l{TERVIK_FAKE_ENGINE_PATH, mode};
  for (const auto& a : {arg, arg2}) {
    if (!a.empty()) l.push_back(a);
  }
  return l;
}

std::string HostProgram() { return TERVIK_ENGINE_HOST_PATH; }

namespace {

// Fields of /proc/PID/stat after the command name: state, ppid.
bool StatOf(int pid, char& state, int& ppid) {
  // Read with plain calls: the process may end between open and read, and a stream then throws.
  net::Fd f(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) return false;
  char buf[1024];
  ssize_t n = ::read(f.get(), buf, sizeof buf);
  if (n <= 0) return false;
  std::string s(buf, size_t(n));
  // The name stands in parentheses and may itself contain spaces or ")", so only the last one ends
  // it: "12 (a) b) S 7" gives state S and parent 7.
  size_t close = s.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(s.substr(close + 1));
  rest >> state >> ppid;
  return !rest.fail();
}

// True when process `pid` itself holds a socket listening on 127.0.0.1:port. An accepted
// connection proves less: another program (a parallel test's server) may have taken the port, and
// the server under test then fails to bind and exits.
bool ListensOn(int pid, int port) {
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  char want[16];
  snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (!f.fail() && local == want && state == "0A") inodes.insert("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  // With ec, a process that has already gone gives an empty range here, not an exception, and the
  // answer is false.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code rec;
    if (inodes.count(std::filesystem::read_symlink(e.path(), rec).string())) return true;
  }
  return false;
}

// A loopback port that refuses every connection for the life of the test program: bound but not
// listening, so no other program can take it and start answering there.
int DeadPort() {
  // The static runs this once, so every caller shares one port. Binding with port 0 lets the
  // kernel choose, and getsockname tells which it chose.
  static const int port = [] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("no port to hold");
    }
    return static_cast<int>(ntohs(a.sin_port));  // fd stays open on purpose
  }();
  return port;
}

}  // namespace

std::vector<int> Children(const std::set<int>& except) {
  std::vector<int> out;
  const int self = getpid();
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end;
    long pid = strtol(e->d_name, &end, 10);
    // Entries of /proc that are not wholly a positive number are not processes.
    if (*end != 0 || pid <= 0) continue;
    char state;
    int ppid;
    if (StatOf(static_cast<int>(pid), state, ppid) && ppid == self && !except.count(static_cast<int>(pid))) {
      out.push_back(static_cast<int>(pid));
    }
  }
  closedir(d);
  return out;
}

bool Alive(int pid) {
  char state;
  int ppid;
  return StatOf(pid, state, ppid);
}

SsServer::SsServer() {
  unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  password_ = "pw" + std::to_string(seed % 1000000007u);
  // pid_ stays negative until a server is seen listening, so it both ends this loop and marks
  // success.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = UnusedPort();
    std::string p = std::to_string(port_);
    std::vector<std::string> args{"ss-server", "-s", "127.0.0.1", "-p", p, "-k", password_, "-m", kMethod};
    // argv points into the strings of args, which must stay unchanged until the exec. Both are
    // built before the fork, leaving the child only plain system calls.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Fork rather than posix_spawn, to ask for a death signal: a test program killed outright (by a
    // debugger or a timeout) then leaves no server behind.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("ss-server did not start");
    if (pid == 0) {
      // The signal follows the thread that forked, not the whole process, so the thread
      // constructing this object must outlive the server.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Had the parent died before prctl took effect, no signal would ever come; a changed parent
      // pid reveals that.
      if (getppid() != parent) _exit(127);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execv("/usr/bin/ss-server", argv.data());
      // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied from
      // the test program; the parent reaps the child and tries again.
      _exit(127);
    }
    bool reaped = false;
    // 500 rounds of 10 ms give each attempt about 5 seconds.
    for (int i = 0; i < 500; ++i) {
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) {  // lost the port to someone else: try another
        reaped = true;
        break;
      }
      if (ListensOn(pid, port_)) {
        pid_ = pid;
        break;
      }
      usleep(10 * 1000);
    }
    // Still running but never listening: it is killed and reaped before the next attempt, or it
    // would linger in Children().
    if (pid_ < 0 && !reaped) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) throw std::runtime_error("ss-server did not open its port");
}

SsServer::~SsServer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

Json SsServer::Outbound(const std::string& tag) const {
  return Json{
      {"tag", tag},
      {"protocol", "shadowsocks"},
      {"settings",
       {{"servers",
         Json::array({{{"address", "127.0.0.1"}, {"port", port_}, {"method", kMethod}, {"password", password_}}})}}}};
}

EchoServer::EchoServer() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd_, 64);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The socket already listens here, so a client may connect as soon as the constructor returns;
  // the backlog holds it until the thread accepts.
  thread_ = std::thread([this] {
    std::vector<std::thread> conns;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long an idle thread takes to notice stop_.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns.emplace_back([this, c] {
        char buf[4096];
        while (!stop_) {
          pollfd q{c, POLLIN, 0};
          if (poll(&q, 1, 50) <= 0) continue;
          ssize_t n = recv(c, buf, sizeof buf, 0);
          // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would by default
          // end the whole test program.
          if (n <= 0 || send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        close(c);
      });
    }
    // Connection threads read stop_ through this, so they must finish before the destructor's join
    // returns.
    for (auto& t : conns) t.join();
  });
}

EchoServer::~EchoServer() {
  stop_ = true;
  // Joining before the close keeps the accept loop from polling a descriptor number that may
  // already belong to something else.
  thread_.join();
  close(fd_);
}

std::string Config(const std::vector<Json>& outbounds) {
  Json cfg{{"log", {{"loglevel", "warning"}}},
           {"inbounds", Json::array()},
           {"outbounds", Json::array()},
           {"routing", {{"rules", Json::array()}}}};
  for (const auto& o : outbounds) cfg["outbounds"].push_back(o);
  return tervik::core::Dump(cfg);
}

Json Freedom(const std::string& tag) { return Json{{"tag", tag}, {"protocol", "freedom"}}; }

Json DeadServer(const std::string& tag) {
  return Json{{"tag", tag},
              {"protocol", "shadowsocks"},
              {"settings",
               {{"servers", Json::array({{{"address", "127.0.0.1"},
                                          {"port", DeadPort()},
                                          {"method", SsServer::kMethod},
                                          {"password", "nobody-listens"}}})}}}};
}

}  // namespace tervik::engine::testing
