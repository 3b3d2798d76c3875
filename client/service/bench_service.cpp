// "status" round trips to the real `tervik-service debug` over its socket, against two floors in
// the same run: a single-thread epoll server that answers a fixed status line (the strongest) and
// one that starts a thread per connection; idle, during a reconnect storm from an account the
// socket refuses (uid 65534: closed at accept, reconnected at once, some tens of thousands of
// connects a second), and while an admitted account (uid 1001) holds 200 connections that never
// finish a request. "service_cpu_ms_per_s" is the service process's CPU over the run.
//
// The memory of the same program: a second after start, and after 64 concurrent "profiles" calls
// and 12 s of rest, holding 1,000 or 10,000 stored profiles (private dirty from smaps_rollup: what
// the process alone costs, whatever shares its libraries).
//
// PingCommand40: the "ping" command over 40 stored Shadowsocks profiles through Debian's v2ray, the
// connectivity check answering 50 ms late. 4 outbounds at a time and 4 sequential requests each make
// a floor of 10 x 4 x 50 ms = 2 s; "x_floor" is the measured time over it (goal: at most 1.15). The
// run includes building the configuration and starting and closing the measuring engine.
//
// Goals: p50 and p99 of the service each within 2x the epoll floor's, at 1, 64 and 1,000 clients,
// with no failures; during the storm and with the hostile connections held, within 2x of the
// service's own idle figures; private dirty memory under 12 MB after the "profiles" calls with
// 1,000 profiles.
//
// The program runs in a network namespace of its own (`unshare --net`), so run this as root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "client/core/base64.h"
#include "client/core/profile.h"
#include "client/engine/engine_testutil.h"
#include "client/ipc/pipe.h"
#include "client/ipc/testing/hostile.h"
#include "client/net/testing/servers.h"
#include "client/net/testing/tempdir.h"
#include "client/service/daemon.h"
#include "client/service/daemon_testutil.h"
#include "client/service/host.h"

extern char** environ;

namespace tervik::service {
namespace {

using namespace std::chrono_literals;

const std::string kFloorAnswer =
    "{\"ok\":true,\"status\":{\"state\":\"off\",\"selected\":\"auto\",\"version\":\"0.1.0\","
    "\"hasSub\":false,\"profiles\":0,\"valve\":0,\"ipv6\":false,\"healthy\":false}}\n";

int listenAt(const std::string& path, bool nonblocking) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 512);
  return fd;
}

// A floor: accept, read one line, answer a fixed status line, one thread per connection.
class ThreadEchoServer {
 public:
  explicit ThreadEchoServer(std::string path) : path_(std::move(path)) {
    fd_ = listenAt(path_, false);
    thread_ = std::thread([this] { loop(); });
  }
  ~ThreadEchoServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    ::unlink(path_.c_str());
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::thread([c] {
        std::string got;
        char buf[4096];
        while (got.find('\n') == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, size_t(n));
        }
        (void)::send(c, kFloorAnswer.data(), kFloorAnswer.size(), MSG_NOSIGNAL);
        ::close(c);
      }).detach();
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The strongest floor: one thread, epoll, non-blocking sockets; a connection is read as soon as it
// is accepted (the request has usually arrived), answered with a fixed status line and closed.
class EpollEchoServer {
 public:
  explicit EpollEchoServer(std::string path) : path_(std::move(path)) {
    fd_ = listenAt(path_, true);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    add(fd_, -1);
    add(stop_, -2);
    thread_ = std::thread([this] { loop(); });
  }
  ~EpollEchoServer() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    for (auto& [fd, got] : conns_) ::close(fd);
    ::close(ep_);
    ::close(stop_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  void add(int fd, int tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = tag < 0 ? tag : fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }

  // Whether the connection is done with (answered or gone).
  bool serve(int c, std::string& got) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n <= 0) return true;
      got.append(buf, size_t(n));
      if (got.find('\n') != std::string::npos) {
        (void)::send(c, kFloorAnswer.data(), kFloorAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return true;
      }
    }
  }

  void loop() {
    epoll_event evs[256];
    for (;;) {
      int n = ::epoll_wait(ep_, evs, 256, -1);
      for (int i = 0; i < n; ++i) {
        const int tag = evs[i].data.fd;
        if (tag == -2) return;
        if (tag == -1) {
          for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) break;
            std::string got;
            if (serve(c, got)) {
              ::close(c);
            } else {
              conns_[c] = std::move(got);
              add(c, 0);
            }
          }
          continue;
        }
        auto it = conns_.find(tag);
        if (it != conns_.end() && serve(tag, it->second)) {
          ::close(tag);
          conns_.erase(it);
        }
      }
    }
  }

  std::string path_;
  int fd_ = -1, stop_ = -1, ep_ = -1;
  std::unordered_map<int, std::string> conns_;  // the loop thread's only
  std::thread thread_;
};

core::Profile sampleProfile(int i);

// A "Name:   N kB" line of /proc/<pid>/status, in KiB; -1 when missing.
long statusKiB(pid_t pid, const std::string& name, const char* file = "status") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// User and system CPU of a process so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream words(text.substr(close + 2));
  std::string w;
  double utime = 0, stime = 0;
  for (int field = 3; words >> w; ++field) {
    if (field == 14) utime = std::stod(w);
    if (field == 15) {
      stime = std::stod(w);
      break;
    }
  }
  return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// `tervik-service debug` on a private data directory, key and socket, in a network namespace of its
// own; ready once it has said it is working, which it does after its socket listens.
class ServiceProgram {
 public:
  explicit ServiceProgram(int profiles) {
    {
      auto store = openStore(dir_.file("data"), dir_.file("key"));
      secret s;
      s.Sub = "https://127.0.0.1:9/sub";
      for (int i = 0; i < profiles; ++i) s.Profiles.push_back(sampleProfile(i));
      if (profiles > 0) store->SaveSecret(s);
    }
    ::chmod(dir_.path().c_str(), 0711);  // other accounts reach the socket, as under /run
    const std::string exe = programDir() + "/tervik-service";
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    // unshare execs the program in place, so its process id is the service's.
    std::vector<std::string> args{"/usr/bin/unshare", "--net",    exe,      "debug", "--data",
                                  dir_.file("data"),  "--socket", socket(), "--key", dir_.file("key")};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(p[0]);
      return;
    }
    pollfd pf{p[0], POLLIN, 0};
    char buf[256];
    ready_ = ::poll(&pf, 1, 60000) == 1 && ::read(p[0], buf, sizeof buf) > 0;  // "работаю, Ctrl+C для выхода"
    out_ = p[0];  // kept open: the program's later lines must not meet a closed pipe
  }
  ~ServiceProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 300 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
      if (::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  ServiceProgram(const ServiceProgram&) = delete;
  ServiceProgram& operator=(const ServiceProgram&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  std::string socket() const { return dir_.file("s.sock"); }

 private:
  net::testing::TempDir dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
};

// One program for all the round-trip runs: starting it is not what they measure.
ServiceProgram* sharedService(benchmark::State& state) {
  static const auto svc = std::make_unique<ServiceProgram>(0);
  if (!svc->ready()) {
    state.SkipWithError("tervik-service debug did not start (run as root: it runs under unshare --net)");
    return nullptr;
  }
  return svc.get();
}

// Rounds of `clients` concurrent "status" calls; p50 and p99 of single calls as counters, and the
// CPU the serving process (when it is one of its own, server > 0) spent per second of the run.
void roundTrips(benchmark::State& state, const std::string& sock, pid_t server = -1) {
  const int clients = int(state.range(0));
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::barrier sync(clients + 1);
  std::vector<std::thread> workers;
  for (int i = 0; i < clients; ++i) {
    workers.emplace_back([&, i] {
      ipc::Request req;
      req.Op = "status";
      for (;;) {
        sync.arrive_and_wait();
        if (done) return;
        auto t0 = std::chrono::steady_clock::now();
        auto r = ipc::Call(net::Context().WithTimeout(10s), req, sock);
        auto t1 = std::chrono::steady_clock::now();
        if (!r.ok() || !r->OK) ++failures;
        lat[size_t(i)].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        sync.arrive_and_wait();
      }
    });
  }
  const double cpu0 = server > 0 ? cpuSeconds(server) : 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sync.arrive_and_wait();
    sync.arrive_and_wait();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = server > 0 ? cpuSeconds(server) - cpu0 : 0;
  done = true;
  sync.arrive_and_wait();
  for (auto& w : workers) w.join();

  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  state.counters["failures"] = failures.load();
  if (server > 0 && wall > 0) state.counters["service_cpu_ms_per_s"] = cpu * 1000 / wall;
  state.SetItemsProcessed(int64_t(all.size()));
}

void BM_StatusFloorEpoll(benchmark::State& state) {
  net::testing::TempDir dir;
  EpollEchoServer echo(dir.file("echo.sock"));
  roundTrips(state, dir.file("echo.sock"));
}

void BM_StatusFloorThreads(benchmark::State& state) {
  net::testing::TempDir dir;
  ThreadEchoServer echo(dir.file("echo.sock"));
  roundTrips(state, dir.file("echo.sock"));
}

void BM_StatusService(benchmark::State& state) {
  ServiceProgram* svc = sharedService(state);
  if (svc == nullptr) return;
  roundTrips(state, svc->socket(), svc->pid());
}

// The same while `hostile` connections of `uid` are held open and reopened as soon as they close.
void underHostile(benchmark::State& state, uid_t uid) {
  ServiceProgram* svc = sharedService(state);
  if (svc == nullptr) return;
  ipc::testing::HostileClients hostile(svc->socket(), 200, uid);
  if (!hostile.started()) {
    state.SkipWithError("the hostile clients did not start");
    return;
  }
  std::this_thread::sleep_for(500ms);  // let them take whatever the server gives them
  roundTrips(state, svc->socket(), svc->pid());
}

// uid 65534 (nobody): refused at accept, so each of its 200 connections is a reconnect loop.
void BM_StatusServiceRefusedStorm(benchmark::State& state) { underHostile(state, 65534); }

// uid 1001, a regular account the socket admits: its connections never finish a request (idle,
// stopped halfway, not JSON, a byte a second) and hold what places it is given.
void BM_StatusServiceAdmittedHostile(benchmark::State& state) { underHostile(state, 1001); }

BENCHMARK(BM_StatusFloorEpoll)->Arg(1)->Arg(64)->Arg(1000)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StatusFloorThreads)->Arg(1)->Arg(64)->Arg(1000)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StatusService)->Arg(1)->Arg(64)->Arg(1000)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StatusServiceRefusedStorm)->Arg(1)->Arg(64)->Arg(1000)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StatusServiceAdmittedHostile)->Arg(1)->Arg(64)->Arg(1000)->UseRealTime()->MinTime(2.0);

core::Profile sampleProfile(int i) {
  core::Profile p;
  char id[16];
  std::snprintf(id, sizeof id, "%010x", 0x10000000 + i);
  p.ID = id;
  p.Name = "Страна " + std::to_string(i) + " | VLESS";
  p.Title = "Страна " + std::to_string(i);
  p.Proto = "VLESS";
  p.Scheme = "vless";
  p.Host = "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  p.Port = 443;
  p.Outbound = core::Json::parse(R"({"protocol":"vless","settings":{"vnext":[{"address":"198.51.100.7",
    "port":443,"users":[{"id":"0f8b3c1e-2d4a-4b6c-9e8f-1a2b3c4d5e6f","encryption":"none",
    "flow":"xtls-rprx-vision"}]}]},"streamSettings":{"network":"tcp","security":"reality",
    "realitySettings":{"serverName":"www.example.com","fingerprint":"chrome",
    "publicKey":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw","shortId":"6ba85179e30d4fc2"}}})");
  return p;
}

void memoryCounters(benchmark::State& state, pid_t pid, const std::string& prefix) {
  state.counters[prefix + "rss_MB"] = double(statusKiB(pid, "VmRSS")) / 1024.0;
  // What this process alone costs: its heap, stacks and relocated data, however many others share
  // its libraries.
  state.counters[prefix + "private_dirty_MB"] = double(statusKiB(pid, "Private_Dirty", "smaps_rollup")) / 1024.0;
}

// Memory of the real program a second after it says it is working, holding range(0) stored
// profiles (0 shows what the libraries and the empty daemon cost by themselves).
void BM_DebugResidentMemory(benchmark::State& state) {
  for (auto _ : state) {
    ServiceProgram svc(int(state.range(0)));
    if (!svc.ready()) {
      state.SkipWithError("tervik-service debug did not start (run as root: it runs under unshare --net)");
      break;
    }
    std::this_thread::sleep_for(1s);  // settled memory: the start's own work done
    const pid_t pid = svc.pid();
    memoryCounters(state, pid, "");
    // The file-backed part is the shared libraries' pages (shared with other processes); the
    // anonymous part is the service's own heap and stacks.
    state.counters["anon_MB"] = double(statusKiB(pid, "RssAnon")) / 1024.0;
    state.counters["file_MB"] = double(statusKiB(pid, "RssFile")) / 1024.0;
    // Resident pages with shared ones divided among the processes that map them.
    state.counters["pss_MB"] = double(statusKiB(pid, "Pss", "smaps_rollup")) / 1024.0;
    state.counters["peak_rss_MB"] = double(statusKiB(pid, "VmHWM")) / 1024.0;  // the start's reading included
  }
}

BENCHMARK(BM_DebugResidentMemory)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Memory in use: 64 concurrent "profiles" calls (each answer lists every stored profile), then
// 12 s of rest; what the program still holds then is what it keeps after such a burst.
void BM_DebugMemoryInUse(benchmark::State& state) {
  for (auto _ : state) {
    ServiceProgram svc(int(state.range(0)));
    if (!svc.ready()) {
      state.SkipWithError("tervik-service debug did not start (run as root: it runs under unshare --net)");
      break;
    }
    std::this_thread::sleep_for(1s);  // settled memory: the start's own work done
    memoryCounters(state, svc.pid(), "start_");
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 64; ++i) {
      callers.emplace_back([&] {
        ipc::Request req;
        req.Op = "profiles";
        auto r = ipc::Call(net::Context().WithTimeout(60s), req, svc.socket());
        if (!r.ok() || !r->OK || r->Profiles.size() != size_t(state.range(0))) ++failures;
      });
    }
    for (auto& c : callers) c.join();
    memoryCounters(state, svc.pid(), "burst_");
    std::this_thread::sleep_for(12s);  // the rest after the burst that the goal allows
    memoryCounters(state, svc.pid(), "after12s_");
    state.counters["peak_rss_MB"] = double(statusKiB(svc.pid(), "VmHWM")) / 1024.0;
    state.counters["failures"] = failures.load();
  }
}

BENCHMARK(BM_DebugMemoryInUse)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PingCommand40(benchmark::State& state) {
  namespace et = tervik::engine::testing;
  net::testing::HttpServer check;
  check.server().set_keep_alive_max_count(1);
  check.server().Get("/generate_204", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(50ms);  // a far server's answer time
    res.status = 204;
  });
  check.start();
  // Four servers, ten profiles on each (a profile's name is part of its identity).
  std::vector<std::unique_ptr<et::SsServer>> servers;
  std::vector<core::Profile> profiles;
  for (int s = 0; s < 4; ++s) {
    servers.push_back(std::make_unique<et::SsServer>());
    for (int i = 0; i < 10; ++i) {
      std::string user = core::Base64Encode(std::string(et::SsServer::kMethod) + ":" + servers.back()->password(),
                                            core::Base64Alphabet::URLSafe, false);
      auto p = core::ParseLink("ss://" + user + "@127.0.0.1:" + std::to_string(servers.back()->port()) + "#Server%20" +
                               std::to_string(s * 10 + i));
      if (!p.ok()) {
        state.SkipWithError(p.error().text().c_str());
        return;
      }
      profiles.push_back(*p);
    }
  }
  testing::DaemonEnv env;
  env.adjust = [&](Deps& d) {
    d.engine.launcher = et::V2ray();
    d.engine.endpoints.connectivityHTTP = check.url() + "/generate_204";
  };
  auto d = env.make();
  testing::DaemonPeer peer(*d);
  peer.setProfiles(profiles);
  ipc::Request req;
  req.Op = "ping";
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    ipc::Response r = d->Handle(req);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
    if (!r.OK) {
      state.SkipWithError(r.Error.c_str());
      break;
    }
    for (const auto& p : r.Profiles) {
      if (p.Ping < 1) state.SkipWithError(("no answer from " + p.Name).c_str());
    }
  }
  if (runs) state.counters["x_floor"] = total / runs / 2.0;
}
BENCHMARK(BM_PingCommand40)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace tervik::service

BENCHMARK_MAIN();
