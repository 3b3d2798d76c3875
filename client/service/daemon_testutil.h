// A daemon on a temporary data directory with the recording fake network, a log file of its own and
// millisecond timings, for the service's tests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/net/testing/servers.h"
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
  // Last changes to the daemon's outside world before it is built (engine, endpoints, exit).
  std::function<void(Deps&)> adjust;

  DaemonEnv();
  // A daemon over this environment (a fresh one each call: a "restart").
  std::unique_ptr<Daemon> make();
  // The log file so far.
  std::string logText() const;

  static Timings FastTimings();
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
  // The running engine's configuration record (empty when none runs).
  core::Built built();
  // The running engine's process id, 0 when none runs.
  int enginePid();
  net::Duration backoff();
  TimePoint nextTry();
  int64_t fails();

  // --- other locks ---
  Moment reportAt();
  void ageWarnings(net::Duration by);
  // The loop's own clock: read only while the loop does not run.
  Moment updateAt();

  // --- steps ---
  std::string profileName(const std::string& id) { return d_.profileName(id); }
  void markSick(const std::string& id, const net::Error& why) { d_.markSick(id, why); }
  std::optional<TimePoint> sickUntil(const std::string& id);
  void setState(State s, const std::string& msg);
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

 private:
  Daemon& d_;
};

}  // namespace tervik::service::testing
