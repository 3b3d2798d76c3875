#include "client/service/daemon_testutil.h"

#include "client/net/testing/testca.h"

namespace tervik::service::testing {

using namespace std::chrono_literals;

const char* const kSecretPassword = "Pa55-very-secret-word";

// Four links for three usable servers: the second has an unknown scheme, so a parser has something
// to pass over. The two vless ids differ only in their last character (6f and 60), and the
// password sits in the hysteria2 link, where a test can search for it by its constant.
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

// The last line ends in a newline too: {"a", "b"} gives "a\nb\n", and an empty list gives an empty
// string.
std::string Lines(const std::vector<std::string>& links) {
  std::string s;
  for (auto& l : links) s += l + "\n";
  return s;
}

// Periods a test waits for are cut to milliseconds, while those set to an hour stay out of a short
// test's way. Fields not named here keep their defaults, among them manifest and installer, the
// updater's two timeouts.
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

core::Endpoints DaemonEnv::LoopbackEndpoints() {
  core::Endpoints e;
  e.connectivityHTTPS = "https://127.0.0.1:9/generate_204";
  e.connectivityHTTP = "http://127.0.0.1:9/generate_204";
  e.ipEcho = "https://127.0.0.1:9/";
  e.speedTest = "https://127.0.0.1:9/__down?bytes=";
  e.geo = "http://127.0.0.1:9/json/";
  e.yandexEcho = "https://127.0.0.1:9/api/v0/ip";
  e.steamAPI = "http://127.0.0.1:9";
  e.tunnelDNS = "127.0.0.1:9";
  return e;
}

Maker DaemonEnv::TestMaker() {
  Maker m;
  m.host = "127.0.0.1:9";
  m.updateKey.clear();
  // Having run set keeps Daemon::runTool from falling back to the real system. The error also
  // makes updateUnitRuns() answer false, so applyUpdate() gets as far as scheduling and meets the
  // refusal there.
  m.run = [](const std::vector<std::string>&) {
    ToolRun r;
    r.error = net::Error::New("в тестах ничего не ставится");
    return r;
  };
  return m;
}

DaemonEnv::DaemonEnv() {
  auto s = openStore(dir.file("data"), dir.file("machine.key"));
  if (!s.ok()) throw std::runtime_error("openStore: " + s.error().text());
  store = *s;
  if (net::Error e = logger.Open(dir.file("service.log")); !e.ok()) throw std::runtime_error(e.text());
  // The probe stand-ins listen on loopback and stand for hosts the tunnel carries: the pretended
  // machine routes them into its device.
  network.SetRouteFor("127.0.0.1", std::string(sysnet::kOwnAdapter));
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
  d.extraCAFile = caFile;
  d.exeDir = dir.path();
  d.maker = maker;
  d.localSubscriptions = localSubscriptions;
  // Nothing may reach the outside world from a test.
  d.endpoints = endpoints;
  if (adjust) adjust(d);
  return std::make_unique<Daemon>(std::move(d));
}

std::string DaemonEnv::logText() const { return dir.read("service.log"); }

SubServer::SubServer() {
  // The handler runs on the server's threads: hits is atomic, and body and status are read under
  // one lock, so a reply never pairs a new body with an old status. Requests answered with an
  // error status count as hits too.
  https.server().Get("/sub", [this](const httplib::Request&, httplib::Response& res) {
    ++hits;
    net::MutexLock lk(mu);
    res.status = status;
    res.set_content(body, "text/plain");
  });
  https.start();
}

// Leaving out st also clears an earlier failure: after set("", 500), set("x") answers 200 again.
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

// Only state changes; want, healthy and since keep their values, so a test that needs a consistent
// "on" uses setOn().
void DaemonPeer::force(State s) {
  net::MutexLock lk(d_.mu);
  d_.state = s;
}

void DaemonPeer::setOn() {
  net::MutexLock lk(d_.mu);
  d_.state = State::On;
  d_.retry.want = true;
  d_.run.healthy = true;
}

void DaemonPeer::setWant(bool want) {
  net::MutexLock lk(d_.mu);
  d_.retry.want = want;
}

bool DaemonPeer::want() {
  net::MutexLock lk(d_.mu);
  return d_.retry.want;
}

void DaemonPeer::setHealthy(bool healthy) {
  net::MutexLock lk(d_.mu);
  d_.run.healthy = healthy;
}

void DaemonPeer::setNextTry(TimePoint t) {
  net::MutexLock lk(d_.mu);
  d_.retry.nextTry = t;
}

void DaemonPeer::setRoutes(std::vector<sysnet::Added> routes) {
  net::MutexLock lk(d_.mu);
  d_.run.routes = std::move(routes);
}

std::vector<sysnet::Added> DaemonPeer::routes() {
  net::MutexLock lk(d_.mu);
  return d_.run.routes;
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
  return d_.cache.relays;
}

void DaemonPeer::setRelays(std::vector<std::string> relays) {
  net::MutexLock lk(d_.mu);
  d_.cache.relays = std::move(relays);
}

Moment DaemonPeer::relaysAt() {
  net::MutexLock lk(d_.mu);
  return d_.cache.relaysAt;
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
  d_.run.pick = id;
  d_.run.exitIP = exitIP;
  d_.cache.pings[id] = ping;
}

// Empty means there is no entry for the id. The time isn't compared with the clock, so an entry
// that has run out is still returned.
std::optional<TimePoint> DaemonPeer::sickUntil(const std::string& id) {
  net::MutexLock lk(d_.mu);
  auto it = d_.sick.find(id);
  if (it == d_.sick.end()) return std::nullopt;
  return it->second;
}

void DaemonPeer::setCore(std::shared_ptr<engine::Core> core) {
  net::MutexLock lk(d_.mu);
  d_.run.core = std::move(core);
}

void DaemonPeer::setPickAuto(bool autoPick) {
  net::MutexLock lk(d_.mu);
  d_.pickAuto = autoPick;
}

void DaemonPeer::setIPv6(bool on) {
  net::MutexLock lk(d_.mu);
  d_.run.ipv6 = on;
}

void DaemonPeer::setSettings(core::Settings s) {
  net::MutexLock lk(d_.mu);
  d_.settings = std::move(s);
}

void DaemonPeer::setProfiles(std::vector<core::Profile> profiles, Time updated) {
  net::MutexLock lk(d_.mu);
  d_.sec.Profiles = std::move(profiles);
  d_.sec.Updated = updated;
}

void DaemonPeer::setPings(std::map<std::string, int> pings, Moment at) {
  net::MutexLock lk(d_.mu);
  d_.cache.pings = std::move(pings);
  d_.cache.pingAt = at;
}

std::vector<ipc::CheckItem> DaemonPeer::checkRes() {
  net::MutexLock lk(d_.mu);
  return d_.cache.checkRes;
}

void DaemonPeer::setCheckAt(Moment at) {
  net::MutexLock lk(d_.mu);
  d_.cache.checkAt = at;
}

std::vector<ipc::CheckItem> DaemonPeer::routesOut() {
  net::MutexLock lk(d_.mu);
  return d_.cache.routesOut;
}

void DaemonPeer::ageRoutes(net::Duration by) {
  net::MutexLock lk(d_.mu);
  if (d_.cache.routesAt) *d_.cache.routesAt -= by;
}

void DaemonPeer::forgetRoutes() {
  net::MutexLock lk(d_.mu);
  d_.forgetRoutes();
}

bool DaemonPeer::connecting() {
  net::MutexLock lk(d_.mu);
  return d_.connectCtx_.has_value();
}

core::Built DaemonPeer::built() {
  net::MutexLock lk(d_.mu);
  return d_.run.built;
}

int DaemonPeer::enginePid() {
  net::MutexLock lk(d_.mu);
  return d_.run.core ? d_.run.core->Pid() : 0;
}

net::Duration DaemonPeer::backoff() {
  net::MutexLock lk(d_.mu);
  return d_.retry.backoff;
}

TimePoint DaemonPeer::nextTry() {
  net::MutexLock lk(d_.mu);
  return d_.retry.nextTry;
}

int64_t DaemonPeer::fails() {
  net::MutexLock lk(d_.mu);
  return d_.session.Fails;
}

// Holds work, not mu, for the whole teardown, so it waits until any other holder of work is done.
void DaemonPeer::teardown() {
  net::MutexLock w(d_.work);
  d_.teardown();
}

std::vector<std::string> DaemonPeer::opsWithoutWork() {
  std::vector<std::string> out;
  for (const auto& op : Daemon::ops()) {
    if (!(op.locks & Daemon::kWork)) out.emplace_back(op.name);
  }
  return out;
}

Moment DaemonPeer::reportAt() {
  net::MutexLock lk(d_.reportMu);
  return d_.reportAt;
}

int DaemonPeer::jobs() {
  net::MutexLock lk(d_.jobsMu_);
  return d_.jobs_;
}

int DaemonPeer::pingJoiners() {
  net::MutexLock lk(d_.pingMu);
  // Held by pingOn and by the running caller; every other holder is a joiner.
  return d_.pingOn ? static_cast<int>(d_.pingOn.use_count()) - 2 : 0;
}

void DaemonPeer::ageWarnings(net::Duration by) {
  net::MutexLock lk(d_.warnMu);
  if (d_.warnAt) *d_.warnAt -= by;
}

Moment DaemonPeer::updateAt() { return d_.updateAt; }

void DaemonPeer::setState(State s, const std::string& msg) {
  net::MutexLock lk(d_.mu);
  d_.setStateLocked(s, msg);
}
bool DaemonPeer::enter(TunnelEvent ev, const std::string& msg, const std::function<void()>& first) {
  net::MutexLock w(d_.work);
  return d_.enter(ev, msg, first);
}
void DaemonPeer::saveSession() { d_.saveSession(); }
net::Error DaemonPeer::setSub(const std::string& address, bool force) { return d_.setSub(address, force); }
void DaemonPeer::refreshSub() { d_.refreshSub(); }
void DaemonPeer::refreshValve(bool rebuild) { d_.refreshValve(rebuild); }
net::Error DaemonPeer::connect() { return d_.connect(); }
void DaemonPeer::cancelConnect() { d_.cancelConnect(); }
void DaemonPeer::safe(const std::string& name, const std::function<void()>& fn) { d_.safe(name, fn); }
void DaemonPeer::goSafe(const std::string& name, std::function<void()> fn) { d_.goSafe(name, std::move(fn)); }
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
  d_.run.routes = got.added;
}

void DaemonPeer::setCore(std::shared_ptr<engine::Core> c, core::Built built, const std::string& pick, bool pickAuto) {
  net::MutexLock lk(d_.mu);
  d_.run.core = std::move(c);
  d_.run.built = std::move(built);
  d_.run.pick = pick;
  d_.pickAuto = pickAuto;
}

std::shared_ptr<engine::Core> DaemonPeer::core() {
  net::MutexLock lk(d_.mu);
  return d_.run.core;
}

// Unlike the overload with a time, keeps the subscription's Updated as it was.
void DaemonPeer::setProfiles(std::vector<core::Profile> profiles) {
  net::MutexLock lk(d_.mu);
  d_.sec.Profiles = std::move(profiles);
}

core::Health DaemonPeer::guard() {
  net::MutexLock lk(d_.mu);
  return d_.guard;
}

void DaemonPeer::setGuard(core::Health h) {
  net::MutexLock lk(d_.mu);
  d_.guard = h;
}

bool DaemonPeer::healthy() {
  net::MutexLock lk(d_.mu);
  return d_.run.healthy;
}

int DaemonPeer::curPing() {
  net::MutexLock lk(d_.mu);
  return d_.run.curPing;
}

std::string DaemonPeer::exitIP() {
  net::MutexLock lk(d_.mu);
  return d_.run.exitIP;
}

Moment DaemonPeer::exitAt() {
  net::MutexLock lk(d_.mu);
  return d_.run.exitAt;
}

std::map<std::string, int> DaemonPeer::pings() {
  net::MutexLock lk(d_.mu);
  return d_.cache.pings;
}

Moment DaemonPeer::pingAt() {
  net::MutexLock lk(d_.mu);
  return d_.cache.pingAt;
}

// The same counter that fails() reads and setFails() sets.
int64_t DaemonPeer::sessionFails() {
  net::MutexLock lk(d_.mu);
  return d_.session.Fails;
}

void DaemonPeer::setMeasure(std::function<net::Error()> fn) { d_.measureForTest_ = std::move(fn); }

std::optional<core::Manifest> DaemonPeer::offered() {
  net::MutexLock lk(d_.mu);
  return d_.update;
}

// Goes past checkUpdate(), so neither the signature nor the version is checked. With an empty
// value applyUpdate() returns an error before it downloads anything.
void DaemonPeer::setOffered(std::optional<core::Manifest> m) {
  net::MutexLock lk(d_.mu);
  d_.update = std::move(m);
}

// Matters only to checkUpdate(true): a check asked for by hand stores the offer and stops there.
void DaemonPeer::setAutoUpdate(bool on) {
  net::MutexLock lk(d_.mu);
  d_.settings.AutoUpdate = on;
}

void DaemonPeer::setSubLink(const std::string& link) {
  net::MutexLock lk(d_.mu);
  d_.sec.Sub = link;
}

void DaemonPeer::setRoutesOut(std::vector<ipc::CheckItem> lines) {
  net::MutexLock lk(d_.mu);
  d_.cache.routesOut = std::move(lines);
}

void DaemonPeer::setCurPing(int ms) {
  net::MutexLock lk(d_.mu);
  d_.run.curPing = ms;
}

// Appends without looking for the same id, and leaves Updated unchanged.
void DaemonPeer::addProfile(const core::Profile& p) {
  net::MutexLock lk(d_.mu);
  d_.sec.Profiles.push_back(p);
}

}  // namespace tervik::service::testing
