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
  if (adjust) adjust(d);
  return std::make_unique<Daemon>(std::move(d));
}

std::string DaemonEnv::logText() const { return dir.read("service.log"); }

SubServer::SubServer() {
  https.server().Get("/sub", [this](const httplib::Request&, httplib::Response& res) {
    ++hits;
    net::MutexLock lk(mu);
    res.status = status;
    res.set_content(body, "text/plain");
  });
  https.start();
}

void SubServer::set(std::string b, int st) {
  net::MutexLock lk(mu);
  body = std::move(b);
  status = st;
}

State DaemonPeer::state() {
  net::MutexLock lk(d_.mu);
  return d_.state;
}

std::string DaemonPeer::lastErr() {
  net::MutexLock lk(d_.mu);
  return d_.lastErr;
}

std::optional<std::chrono::system_clock::time_point> DaemonPeer::since() {
  net::MutexLock lk(d_.mu);
  return d_.since;
}

void DaemonPeer::force(State s) {
  net::MutexLock lk(d_.mu);
  d_.state = s;
}

void DaemonPeer::setOn() {
  net::MutexLock lk(d_.mu);
  d_.state = State::On;
  d_.want = true;
  d_.healthy = true;
}

void DaemonPeer::setWant(bool want) {
  net::MutexLock lk(d_.mu);
  d_.want = want;
}

bool DaemonPeer::want() {
  net::MutexLock lk(d_.mu);
  return d_.want;
}

void DaemonPeer::setHealthy(bool healthy) {
  net::MutexLock lk(d_.mu);
  d_.healthy = healthy;
}

void DaemonPeer::setNextTry(TimePoint t) {
  net::MutexLock lk(d_.mu);
  d_.nextTry = t;
}

void DaemonPeer::setRoutes(std::vector<sysnet::Added> routes) {
  net::MutexLock lk(d_.mu);
  d_.routes = std::move(routes);
}

std::vector<sysnet::Added> DaemonPeer::routes() {
  net::MutexLock lk(d_.mu);
  return d_.routes;
}

void DaemonPeer::setFails(int64_t fails) {
  net::MutexLock lk(d_.mu);
  d_.session.Fails = fails;
}

void DaemonPeer::setValveDirect(bool on) {
  net::MutexLock lk(d_.mu);
  d_.settings.ValveDirect = on;
}

std::vector<std::string> DaemonPeer::relays() {
  net::MutexLock lk(d_.mu);
  return d_.relays;
}

void DaemonPeer::setRelays(std::vector<std::string> relays) {
  net::MutexLock lk(d_.mu);
  d_.relays = std::move(relays);
}

Moment DaemonPeer::relaysAt() {
  net::MutexLock lk(d_.mu);
  return d_.relaysAt;
}

Moment DaemonPeer::lastSub() {
  net::MutexLock lk(d_.mu);
  return d_.lastSub;
}

std::string DaemonPeer::subAddress() {
  net::MutexLock lk(d_.mu);
  return d_.sec.Sub;
}

Time DaemonPeer::subUpdated() {
  net::MutexLock lk(d_.mu);
  return d_.sec.Updated;
}

void DaemonPeer::setPick(const std::string& id, const std::string& exitIP, int ping) {
  net::MutexLock lk(d_.mu);
  d_.pick = id;
  d_.exitIP = exitIP;
  d_.pings[id] = ping;
}

std::optional<TimePoint> DaemonPeer::sickUntil(const std::string& id) {
  net::MutexLock lk(d_.mu);
  auto it = d_.sick.find(id);
  if (it == d_.sick.end()) return std::nullopt;
  return it->second;
}

bool DaemonPeer::connecting() {
  net::MutexLock lk(d_.mu);
  return d_.connectCtx_.has_value();
}

core::Built DaemonPeer::built() {
  net::MutexLock lk(d_.mu);
  return d_.built;
}

int DaemonPeer::enginePid() {
  net::MutexLock lk(d_.mu);
  return d_.core ? d_.core->Pid() : 0;
}

net::Duration DaemonPeer::backoff() {
  net::MutexLock lk(d_.mu);
  return d_.backoff;
}

TimePoint DaemonPeer::nextTry() {
  net::MutexLock lk(d_.mu);
  return d_.nextTry;
}

int64_t DaemonPeer::fails() {
  net::MutexLock lk(d_.mu);
  return d_.session.Fails;
}

void DaemonPeer::teardown() {
  net::MutexLock w(d_.work);
  d_.teardown();
}

Moment DaemonPeer::reportAt() {
  net::MutexLock lk(d_.reportMu);
  return d_.reportAt;
}

void DaemonPeer::ageWarnings(net::Duration by) {
  net::MutexLock lk(d_.warnMu);
  if (d_.warnAt) *d_.warnAt -= by;
}

Moment DaemonPeer::updateAt() { return d_.updateAt; }

void DaemonPeer::setState(State s, const std::string& msg) { d_.setState(s, msg); }
void DaemonPeer::saveSession() { d_.saveSession(); }
net::Error DaemonPeer::setSub(const std::string& address, bool force) {
  return d_.setSub(address, force);
}
void DaemonPeer::refreshSub() { d_.refreshSub(); }
void DaemonPeer::refreshValve(bool rebuild) { d_.refreshValve(rebuild); }
net::Error DaemonPeer::connect() { return d_.connect(); }
void DaemonPeer::cancelConnect() { d_.cancelConnect(); }
void DaemonPeer::safe(const std::string& name, const std::function<void()>& fn) { d_.safe(name, fn); }
void DaemonPeer::goSafe(const std::string& name, std::function<void()> fn) {
  d_.goSafe(name, std::move(fn));
}
void DaemonPeer::setConnectSteps(std::function<net::Error(const net::Context&)> steps) {
  d_.stepsForTest_ = std::move(steps);
}

void DaemonPeer::addRoutes(const std::vector<std::string>& networks) {
  auto via = d_.network.DefaultRoute(sysnet::kOwnAdapter);
  if (!via.ok()) return;
  // The write-ahead record goes to state.json first, as a connect's save step does.
  sysnet::AddResult got = d_.network.AddBypass(
      *via,
      [this](const std::vector<sysnet::Added>& list) {
        service::state st;
        st.Routes = list;
        return d_.store.SaveState(st);
      },
      networks);
  net::MutexLock lk(d_.mu);
  d_.routes = got.added;
}

}  // namespace tervik::service::testing
