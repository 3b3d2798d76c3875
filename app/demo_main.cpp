// tervik-demo: the program at work without a subscription of one's own. A small internet of its own
// (the test kit's network namespaces: three Shadowsocks machines, the connectivity check and its
// resolvers, a subscription served over HTTPS), the real `tervik-service debug` in the client
// namespace with that internet's CA and addresses, the subscription already added, and the window,
// whose command line follows "--", started in the same namespace. "Подключить" then brings a real
// tunnel up through one of the machines. Ctrl+C, or the window's end, stops everything and removes
// the namespaces and files.
//
//   tervik-demo --service PATH [-- WINDOW COMMAND...]     (root: namespaces and nftables)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/engine/tunenv_testutil.h"
#include "client/ipc/pipe.h"
#include "client/net/testing/tempdir.h"

namespace {

using namespace std::chrono_literals;
using tervik::engine::testing::TunEnv;

// A program in the named network namespace; signals the demo waits for are unblocked again in it.
pid_t spawn(const std::string& netns, const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int nsFd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd < 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a demo killed outright takes its programs along
    if (::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(nsFd);
  return pid;
}

// Asks the process to end, and kills it when it has not within the limit.
void stop(pid_t pid, std::chrono::seconds limit) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

tervik::net::Result<tervik::ipc::Response> call(const std::string& sock, const std::string& op, const std::string& sub,
                                                std::chrono::seconds limit) {
  tervik::ipc::Request r;
  r.Op = op;
  r.Sub = sub;
  return tervik::ipc::Call(tervik::net::Context().WithTimeout(limit), r, sock);
}

// The kit's connectivity check; the other outside addresses are closed loopback ports, so the route
// check and the exit address say "unknown" rather than asking anyone.
std::string endpointsJSON(const TunEnv& env) {
  tervik::core::Endpoints kit = env.endpoints();
  tervik::core::Json j = {{"connectivityHTTPS", kit.connectivityHTTPS},
                          {"connectivityHTTP", kit.connectivityHTTP},
                          {"tunnelDNS", kit.tunnelDNS},
                          {"ipEcho", "https://127.0.0.1:9/"},
                          {"speedTest", "https://127.0.0.1:9/d?bytes="},
                          {"geo", "http://127.0.0.1:9/json/"},
                          {"yandexEcho", "https://127.0.0.1:9/ip"},
                          {"steamAPI", "http://127.0.0.1:9"}};
  return j.dump();
}

int run(const std::string& service, const std::vector<std::string>& window) {
  std::string why;
  auto env = TunEnv::Create(3, &why);
  if (!env) {
    std::fprintf(stderr, "демо не запустилось: %s\n", why.c_str());
    return 1;
  }
  tervik::net::testing::TempDir dir;
  // The window may run as the desktop's user: it reaches the socket through the folder.
  ::chmod(dir.path().c_str(), 0711);
  const std::string sock = dir.file("s.sock");
  std::vector<std::string> args = {service,          "debug",         "--data",
                                   dir.file("data"), "--socket",      sock,
                                   "--key",          dir.file("key"), "--ca",
                                   env->caFile(),    "--endpoints",   dir.write("endpoints.json", endpointsJSON(*env)),
                                   "--maker",        "127.0.0.1:9"};
  tervik::engine::Launcher l = env->launcher();
  args.insert(args.end(), {"--engine", l.at(0)});
  for (size_t i = 1; i < l.size(); i++) args.insert(args.end(), {"--engine-arg", l[i]});

  pid_t svc = spawn(env->client().name(), args);
  bool up = false;
  for (int i = 0; i < 200 && !up && svc > 0; i++) {
    auto r = call(sock, "status", "", 2s);
    up = r.ok() && r->OK;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (!up) {
    std::fprintf(stderr, "демо: служба не ответила\n");
    stop(svc, 20s);
    return 1;
  }
  auto added = call(sock, "set_sub", env->SubscriptionURL(), 75s);
  if (!added.ok() || !added->OK) {
    std::fprintf(stderr, "демо: подписка не добавилась: %s\n",
                 added.ok() ? added->Error.c_str() : added.error().text().c_str());
    stop(svc, 20s);
    return 1;
  }
  std::fprintf(stderr,
               "демо: служба работает в пространстве %s, подписка из %zu машин добавлена, сокет %s\n"
               "демо: Ctrl+C остановит всё\n",
               env->client().name().c_str(), env->Servers(), sock.c_str());

  pid_t win = -1;
  if (!window.empty()) {
    std::vector<std::string> w = window;
    w.insert(w.end(), {"--socket", sock});
    win = spawn(env->client().name(), w);
  }

  sigset_t wait;
  sigemptyset(&wait);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&wait, s);
  timespec tick{0, 200 * 1000 * 1000};
  for (;;) {
    if (::sigtimedwait(&wait, nullptr, &tick) > 0) break;
    if (win > 0 && ::waitpid(win, nullptr, WNOHANG) == win) {
      win = -1;
      break;
    }
    if (::waitpid(svc, nullptr, WNOHANG) == svc) {
      svc = -1;
      std::fprintf(stderr, "демо: служба закончилась\n");
      break;
    }
  }
  std::fprintf(stderr, "демо: останавливаю\n");
  stop(win, 5s);
  stop(svc, 25s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string service;
  std::vector<std::string> window;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--service" && i + 1 < argc) {
      service = argv[++i];
    } else if (a == "--") {
      window.assign(argv + i + 1, argv + argc);
      break;
    } else {
      std::fprintf(stderr, "использование: tervik-demo --service PATH [-- WINDOW COMMAND...]\n");
      return 2;
    }
  }
  if (service.empty() || !std::filesystem::exists(service)) {
    std::fprintf(stderr, "демо: нет программы службы (--service)\n");
    return 2;
  }
  // Signals are taken by the waiting loop, in every thread the kit starts too.
  sigset_t block;
  sigemptyset(&block);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, s);
  ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
  return run(service, window);
}
