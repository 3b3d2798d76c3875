// "status" round trips over the local socket against a plain one-line server (the floor), also while
// another account holds 200 hostile connections open, and the resident memory of
// `tervik-service debug` holding 1,000 stored profiles.
//
// PingCommand40: the "ping" command over 40 stored Shadowsocks profiles through Debian's v2ray, the
// connectivity check answering 50 ms late. 4 outbounds at a time and 4 sequential requests each make
// a floor of 10 x 4 x 50 ms = 2 s; "x_floor" is the measured time over it (goal: at most 1.15). The
// run includes building the configuration and starting and closing the measuring engine.
//
// Goals: p50 and p99 of the service each within 2x the floor's, at 1, 64 and 1,000 clients, with no
// failures; with the hostile connections held, within 2x of the service's own idle figures; resident
// memory after start under 12 MB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "client/core/base64.h"
#include "client/core/profile.h"
#include "client/engine/engine_testutil.h"
#include "client/ipc/pipe.h"
#include "client/ipc/testing/hostile.h"
#include "client/net/testing/servers.h"
#include "client/service/daemon_testutil.h"
#include "client/net/testing/tempdir.h"
#include "client/service/daemon.h"
#include "client/service/host.h"
#include "client/sysnet/fake_network.h"

extern char** environ;

namespace tervik::service {
namespace {

using namespace std::chrono_literals;

// The floor: accept, read one line, answer a fixed status line, one thread per connection.
class EchoServer {
 public:
  explicit EchoServer(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 512);
    thread_ = std::thread([this] { loop(); });
  }
  ~EchoServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    ::unlink(path_.c_str());
  }

 private:
  void loop() {
    static const std::string answer =
        "{\"ok\":true,\"status\":{\"state\":\"off\",\"selected\":\"auto\",\"version\":\"0.1.0\","
        "\"hasSub\":false,\"profiles\":0,\"valve\":0,\"ipv6\":false,\"healthy\":false}}\n";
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
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }).detach();
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The service side: a daemon on a temporary directory with a fake network, served by the real
// socket server with the options the service uses.
struct ServiceUnderTest {
  net::testing::TempDir dir;
  sysnet::FakeNetwork network;
  net::Logger logger;
  std::unique_ptr<Daemon> daemon;
  std::shared_ptr<ipc::Listener> listener;
  std::thread server;

  ServiceUnderTest() {
    auto store = openStore(dir.file("data"), dir.file("key"));
    logger.Open(dir.file("service.log"));
    Deps d;
    d.store = *store;
    d.log = &logger;
    d.network = &network;
    d.lister = [] { return std::vector<procs::Proc>{}; };
    d.exeDir = dir.path();
    d.localSubscriptions = true;
    daemon = std::make_unique<Daemon>(std::move(d));
    ::chmod(dir.path().c_str(), 0711);  // other accounts reach the socket, as under /run
    listener = *ipc::Listen(dir.file("s.sock"));
    server =
        std::thread([this] { ipc::Serve(*listener, [this](const ipc::Request& r) { return daemon->Handle(r); }); });
  }
  ~ServiceUnderTest() {
    listener->Close();
    server.join();
  }
  std::string socket() const { return dir.file("s.sock"); }
};

// TLB shootdown interrupts on all cores so far, from /proc/interrupts (machine-wide).
double tlbShootdowns() {
  std::ifstream in("/proc/interrupts");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    if (name != "TLB:") continue;
    double sum = 0, n;
    while (words >> n) sum += n;
    return sum;
  }
  return 0;
}

// Rounds of `clients` concurrent "status" calls; p50 and p99 of single calls as counters, and the
// TLB shootdowns per call that starting and ending threads cause.
void roundTrips(benchmark::State& state, const std::string& sock) {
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
  const double tlb0 = tlbShootdowns();
  for (auto _ : state) {
    sync.arrive_and_wait();
    sync.arrive_and_wait();
  }
  const double tlb = tlbShootdowns() - tlb0;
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
  if (!all.empty()) state.counters["tlb_per_call"] = tlb / double(all.size());
  state.SetItemsProcessed(int64_t(all.size()));
}

void BM_StatusFloor(benchmark::State& state) {
  net::testing::TempDir dir;
  EchoServer echo(dir.file("echo.sock"));
  roundTrips(state, dir.file("echo.sock"));
}

void BM_StatusService(benchmark::State& state) {
  ServiceUnderTest svc;
  roundTrips(state, svc.socket());
}

// The same while uid 1001 (a regular account, so the service lets it in) holds 200 connections
// that never finish a request: idle, stopped halfway, not JSON, a byte a second.
void BM_StatusServiceHostile(benchmark::State& state) {
  ServiceUnderTest svc;
  ipc::testing::HostileClients hostile(svc.socket(), 200, 1001);
  if (!hostile.started()) {
    state.SkipWithError("the hostile clients did not start");
    return;
  }
  std::this_thread::sleep_for(500ms);  // let them take whatever the server gives them
  roundTrips(state, svc.socket());
}

BENCHMARK(BM_StatusFloor)->Arg(1)->Arg(64)->Arg(1000)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StatusService)->Arg(1)->Arg(64)->Arg(1000)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StatusServiceHostile)->Arg(1)->Arg(64)->Arg(1000)->UseRealTime()->MinTime(2.0);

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

// A "Name:   N kB" line of /proc/<pid>/status, in KiB; -1 when missing.
long statusKiB(pid_t pid, const std::string& name, const char* file = "status") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// Resident memory of the real program a second after it says it is working, holding range(0)
// stored profiles (0 shows what the libraries and the empty daemon cost by themselves).
void BM_DebugResidentMemory(benchmark::State& state) {
  std::string exe = programDir() + "/tervik-service";
  net::testing::TempDir dir;
  {
    auto store = openStore(dir.file("data"), dir.file("key"));
    secret s;
    s.Sub = "https://127.0.0.1:9/sub";
    for (int i = 0; i < int(state.range(0)); ++i) s.Profiles.push_back(sampleProfile(i));
    store->SaveSecret(s);
  }
  long rss = -1, anon = -1, file = -1, pss = -1, dirty = -1, peak = -1;
  for (auto _ : state) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) break;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    std::vector<std::string> args{exe,     "debug",        "--data", dir.file("data"), "--socket", dir.file("s.sock"),
                                  "--key", dir.file("key")};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
      ::close(p[0]);
      state.SkipWithError("tervik-service did not start");
      break;
    }
    char buf[256];
    (void)!::read(p[0], buf, sizeof buf);  // "работаю, Ctrl+C для выхода"
    std::this_thread::sleep_for(1s);       // settled memory: the start's own work done
    rss = statusKiB(pid, "VmRSS");
    peak = statusKiB(pid, "VmHWM");
    anon = statusKiB(pid, "RssAnon");
    file = statusKiB(pid, "RssFile");
    pss = statusKiB(pid, "Pss", "smaps_rollup");
    dirty = statusKiB(pid, "Private_Dirty", "smaps_rollup");
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(p[0]);
  }
  // The file-backed part is the shared libraries' pages (shared with other processes); the
  // anonymous part is the service's own heap and stacks.
  state.counters["rss_MB"] = double(rss) / 1024.0;
  state.counters["anon_MB"] = double(anon) / 1024.0;
  state.counters["file_MB"] = double(file) / 1024.0;
  // Resident pages with shared ones divided among the processes that map them.
  state.counters["pss_MB"] = double(pss) / 1024.0;
  // What this process alone costs: its heap, stacks and relocated data, however many others share
  // its libraries.
  state.counters["private_dirty_MB"] = double(dirty) / 1024.0;
  state.counters["peak_rss_MB"] = double(peak) / 1024.0;  // the start's reading included
}

// Run under `unshare --net` (as root), so the start's downloads fail at once as they would offline.
BENCHMARK(BM_DebugResidentMemory)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
