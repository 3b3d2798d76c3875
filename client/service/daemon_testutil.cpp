#include "client/service/daemon_testutil.h"

#include "client/net/testing/testca.h"

namespace tervik::service::testing {

using namespace std::chrono_literals;

const char* const kSecretPassword = "Pa55-very-secret-word";

std::vector<std::string> SampleLinks() {
  std::string pw = kSecretPassword;
  return {
      "vless://0f8b3c1e-2d4a-4b6c-9e8f-1a2b3c4d5e6f@198.51.100.7:443?security=tls&sni=a.example"
      "&type=tcp#Germany%20VLESS",
      "trojan-unknown://x@198.51.100.9:1#skipped",
      "hysteria2://" + pw + "@198.51.100.8:8443?sni=b.example#Finland%20HY2",
      "vless://0f8b3c1e-2d4a-4b6c-9e8f-1a2b3c4d5e60@198.51.100.10:443?security=tls&sni=c.example"
      "&type=tcp#Germany%20Backup",
  };
}

std::string Lines(const std::vector<std::string>& links) {
  std::string s;
  for (auto& l : links) s += l + "\n";
  return s;
}

Timings DaemonEnv::FastTimings() {
  Timings t;
  t.tick = 10ms;
  t.health = 30ms;
  t.exitIP = 50ms;
  t.sub = 1h;
  t.valve = 1h;
  t.update = 1h;
  t.report = 1h;
  t.resumeDelay = 10ms;
  t.stop = 5s;
  t.httpTimeout = 10s;
  t.download = 10s;
  t.warnings = 1h;
  t.offCall = 1s;
  t.backoffFirst = 10ms;
  t.backoffMax = 1h;
  return t;
}

DaemonEnv::DaemonEnv() {
  auto s = openStore(dir.file("data"), dir.file("machine.key"));
  if (!s.ok()) throw std::runtime_error("openStore: " + s.error().text());
  store = *s;
  if (net::Error e = logger.Open(dir.file("service.log")); !e.ok()) throw std::runtime_error(e.text());
}

std::unique_ptr<Daemon> DaemonEnv::make() {
  Deps d;
  d.store = store;
  d.log = &logger;
  d.network = &network;
  auto counter = listed;
  auto list = procs;
  d.lister = [counter, list] {
    ++*counter;
    return list;
  };
  d.timings = timings;
  d.extraCAFile = net::testing::TestCA::Shared().caFile();
  d.exeDir = dir.path();
  // Nothing may reach the outside world from a test.
  d.endpoints.steamAPI = "http://127.0.0.1:9";
  return std::make_unique<Daemon>(std::move(d));
}

std::string DaemonEnv::logText() const { return dir.read("service.log"); }

SubServer::SubServer() {
  https.server().Get("/sub", [this](const httplib::Request&, httplib::Response& res) {
    ++hits;
    std::lock_guard lk(mu);
    res.status = status;
    res.set_content(body, "text/plain");
  });
  https.start();
}

void SubServer::set(std::string b, int st) {
  std::lock_guard lk(mu);
  body = std::move(b);
  status = st;
}

}  // namespace tervik::service::testing
