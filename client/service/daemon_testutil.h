// A daemon on a temporary data directory with the recording fake network, a log file of its own and
// millisecond timings, for the service's tests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/net/testing/servers.h"
#include "client/net/testing/testca.h"
#include "client/net/testing/tempdir.h"
#include "client/service/daemon.h"
#include "client/sysnet/fake_network.h"

namespace tervik::service::testing {

// Share links of three servers whose credentials must never show up in the clear.
extern const char* const kSecretPassword;
std::vector<std::string> SampleLinks();

struct DaemonEnv {
  net::testing::TempDir dir;
  sysnet::FakeNetwork network;
  net::Logger logger;
  Store store;
  Timings timings = FastTimings();
  std::vector<procs::Proc> procs;
  std::shared_ptr<std::atomic<int>> listed = std::make_shared<std::atomic<int>>(0);
  // Every outside address points at a closed loopback port until a test sets its stand-in.
  core::Endpoints endpoints = LoopbackEndpoints();
  // The extra CA the daemon's HTTP clients trust.
  std::string caFile = net::testing::TestCA::Shared().caFile();
  // Last changes to the daemon's outside world before it is made (engine, endpoints).
  std::function<void(Deps&)> adjust;
  // The subscription servers of the tests listen on loopback.
  bool localSubscriptions = true;
  // The maker's server: a closed loopback port and a scheduler that refuses, unless a test sets
  // its own, so nothing leaves the machine and nothing is installed.
  Maker maker = TestMaker();

  DaemonEnv();
  // A daemon over this environment (a fresh one each call: a "restart").
  std::unique_ptr<Daemon> make();
  // The log file so far.
  std::string logText() const;

  static Timings FastTimings();
  static core::Endpoints LoopbackEndpoints();
  static Maker TestMaker();
};

// Serves a subscription document over HTTPS at "/sub"; `body` can be changed between requests.
struct SubServer {
  net::testing::HttpsServer https;
  net::Mutex mu;
  std::string body GUARDED_BY(mu);
  int status GUARDED_BY(mu) = 200;
  std::atomic<int> hits{0};

  SubServer();
  std::string url() { return https.url() + "/sub"; }
  void set(std::string b, int st = 200) EXCLUDES(mu);
};

// Lines joined by "\n".
std::string Lines(const std::vector<std::string>& links);

// The tests' one way inside a daemon: each call takes the lock its fields need, as the daemon's
// own code would, and the private steps are called as the loop and the commands call them.
class DaemonPeer {
 public:
  explicit DaemonPeer(Daemon& d) : d_(d) {}

  // --- fields under mu ---
  State state();
  std::string lastErr();
  std::optional<std::chrono::system_clock::time_point> since();
  // Puts the daemon in a state as if it had got there (no transition is logged).
  void force(State s);
  // "on", wanted and healthy, as after a successful connect.
  void setOn();
  void setWant(bool want);
  bool want();
  void setHealthy(bool healthy);
  void setNextTry(TimePoint t);
  void setRoutes(std::vector<sysnet::Added> routes);
  std::vector<sysnet::Added> routes();
  void setFails(int64_t fails);
  void setValveDirect(bool on);
  std::vector<std::string> relays();
  void setRelays(std::vector<std::string> relays);
  Moment relaysAt();
  Moment lastSub();
  std::string subAddress();
  Time subUpdated();
  void setPick(const std::string& id, const std::string& exitIP, int ping);
  // Whether a connect's context is held (a connect runs).
  bool connecting();
  // A running engine as a connect would leave it (no state change).
  void setCore(std::shared_ptr<engine::Core> core);
  void setPickAuto(bool autoPick);
  void setIPv6(bool on);
  // The settings in force, exactly as given (not normalised, not stored).
  void setSettings(core::Settings s);
  // The stored subscription's profiles and update time, in memory only.
  void setProfiles(std::vector<core::Profile> profiles, Time updated);
  void setPings(std::map<std::string, int> pings, Moment at);
  std::vector<ipc::CheckItem> checkRes();
  void setCheckAt(Moment at);
  std::vector<ipc::CheckItem> routesOut();
  // Makes the stored route check older.
  void ageRoutes(net::Duration by);
  void forgetRoutes();
  // The running engine's configuration record (empty when none runs).
  core::Built built();
  // The running engine's process id, 0 when none runs.
  int enginePid();
  net::Duration backoff();
  TimePoint nextTry();
  int64_t fails();

  // The window's ops that the table lists without `work`.
  static std::vector<std::string> opsWithoutWork();

  // --- other locks ---
  Moment reportAt();
  // Jobs started by goSafe that have not ended yet.
  int jobs();
  // Callers of ping that joined the run in progress and wait for its result.
  int pingJoiners();
  void ageWarnings(net::Duration by);
  // The loop's own clock: read only while the loop does not run.
  Moment updateAt();

  // --- updates and reports ---
  std::optional<core::Manifest> offered();
  void setOffered(std::optional<core::Manifest> m);
  void setAutoUpdate(bool on);
  // The stored subscription link, without fetching it.
  void setSubLink(const std::string& link);
  void setRoutesOut(std::vector<ipc::CheckItem> lines);
  void setCurPing(int ms);
  void addProfile(const core::Profile& p);
  net::Error checkUpdate(bool automatic) { return d_.checkUpdate(automatic); }
  net::Error applyUpdate() { return d_.applyUpdate(); }
  void tell(const std::string& kind, const std::string& text) { d_.tell(kind, text); }
  core::Report reportSnapshot(const std::string& kind, const std::string& text) {
    return d_.reportSnapshot(kind, text);
  }
  void flushReports(bool force) { d_.flushReports(force); }

  // --- steps ---
  std::string profileName(const std::string& id) { return d_.profileName(id); }
  void markSick(const std::string& id, const net::Error& why) { d_.markSick(id, why); }
  net::Result<std::string> sysGet(const net::Context& ctx, const std::string& url) { return d_.sysGet(ctx, url); }
  std::optional<TimePoint> sickUntil(const std::string& id);
  // Writes the state as it is, past the table (a stand-in's connect says where it ended).
  void setState(State s, const std::string& msg);
  // One event through the table, as the daemon's own paths do.
  bool enter(TunnelEvent ev, const std::string& msg, const std::function<void()>& first = {});
  void saveSession();
  net::Error setSub(const std::string& address, bool force);
  void refreshSub();
  void refreshValve(bool rebuild);
  net::Error connect();
  void cancelConnect();
  void safe(const std::string& name, const std::function<void()>& fn);
  void goSafe(const std::string& name, std::function<void()> fn);
  // Replaces what a connect does between its opening teardown and "on" (before the daemon runs).
  void setConnectSteps(std::function<net::Error(const net::Context&)> steps);
  // Adds bypass routes through the fake's default route and keeps them as a connect does.
  void addRoutes(const std::vector<std::string>& networks);
  void teardown();

  // --- health watch and measurement ---
  // An engine as a connect leaves it: the instance, its configuration and the profile in use.
  void setCore(std::shared_ptr<engine::Core> c, core::Built built, const std::string& pick, bool pickAuto);
  std::shared_ptr<engine::Core> core();
  void setProfiles(std::vector<core::Profile> profiles);
  core::Health guard();
  void setGuard(core::Health h);
  bool healthy();
  int curPing();
  std::string exitIP();
  Moment exitAt();
  std::map<std::string, int> pings();
  Moment pingAt();
  int64_t sessionFails();
  void health() { d_.health(); }
  void refreshExitIP() { d_.refreshExitIP(); }
  net::Error ping() { return d_.ping(); }
  // Replaces the measuring run (before the daemon runs).
  void setMeasure(std::function<net::Error()> fn);

 private:
  Daemon& d_;
};

// True when only the file's owner may read and write path: mode 0600 on Linux
// (owner_linux_testutil.cpp); on Windows the rights come from the data folder's access list, which
// the store's own tests check, so there it only tells that the file exists.
bool OwnerOnly(const std::string& path);

}  // namespace tervik::service::testing
