// The daemon: the service's central object. It holds the settings, the stored subscription, the
// connect intent, the running engine with its routes and the state shown to the user; Run is its
// event loop and Handle answers the window's requests.
//
// Threads: Run on one task of its own; Handle from any number of socket tasks at once; short jobs
// (goSafe) beside them. Locks: `work` serialises connect and teardown and is always taken before
// `mu`; `mu` guards the fields marked so and is held only to copy values in and out, never across
// network, engine, route or file work. `warnMu`, `reportMu` and `pingMu` guard their own fields and
// are never held together with `work` or `mu`.
//
// Fields are the package's own (the daemon's other files and its tests use them); nothing outside
// client/service should touch them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/core/endpoints.h"
#include "client/core/profile.h"
#include "client/core/session.h"
#include "client/core/settings.h"
#include "client/engine/core.h"
#include "client/ipc/messages.h"
#include "client/net/context.h"
#include "client/net/http.h"
#include "client/net/log.h"
#include "client/procs/procs.h"
#include "client/service/store.h"
#include "client/service/timings.h"
#include "client/sysnet/network.h"
#include "client/sysnet/route.h"

namespace tervik::service {

using Clock = net::Clock;
using TimePoint = Clock::time_point;
// A moment that may never have happened ("the zero time"): anything is due after it.
using Moment = std::optional<TimePoint>;

// The daemon's outside world, built by main (the real ones) or by tests (temporary directory,
// fakes and loopback servers).
struct Deps {
  Store store;
  // Where the log lines go; the process-wide logger when null.
  net::Logger* log = nullptr;
  // How the engine is started, and where its probes go.
  engine::StartOptions engine;
  // The network layer; the machine's own when null.
  sysnet::Network* network = nullptr;
  // The process list; the real one when empty.
  procs::Lister lister;
  core::Endpoints endpoints = core::DefaultEndpoints();
  Timings timings;
  // Extra trusted CA for the daemon's HTTP client (tests).
  std::string extraCAFile;
  // Folder of the service program (geo data files lie there); found from the running program when
  // empty.
  std::string exeDir;
};

// The states shown to the user.
inline constexpr const char* kOff = "off";
inline constexpr const char* kConnecting = "connecting";
inline constexpr const char* kOn = "on";
inline constexpr const char* kError = "error";

// A fixed address inside Valve's relay network, probed by the checks through the tunnel.
inline constexpr const char* kValveProbe = "155.133.248.36";

// The sentence added to the warnings while "on" and the last health check failed.
inline constexpr const char* kNoAnswerWarning =
    "Нет ответа через туннель. Если не пройдёт само, клиент перейдёт на другой профиль или вернёт "
    "прямой интернет.";

class Daemon {
 public:
  // newDaemon: clears routes a previous run left, reads settings, session, cached relays and the
  // stored subscription. Also sets the User-Agent of subscription and update requests.
  explicit Daemon(Deps deps);
  // Cancels the daemon's jobs and waits for them to end.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The event loop; returns once ctx has ended and the tunnel is down.
  void Run(const net::Context& ctx);

  // One request from the window; safe from many tasks at once.
  ipc::Response Handle(const ipc::Request& req);

  // Offers an event word to the loop without waiting; dropped when eight are already queued.
  void event(const std::string& word);

  // --- crash guard ---
  // Runs fn here; a crash is logged as "сбой в <name>: ..." and swallowed.
  void safe(const std::string& name, const std::function<void()>& fn);
  // Runs safe(name, fn) on a new task and returns at once. The destructor waits for such tasks.
  void goSafe(const std::string& name, std::function<void()> fn);

  // --- state ---
  void setState(const std::string& st, const std::string& msg);
  void saveSession();
  static bool tunnelChanged(const core::Settings& oldS, const core::Settings& newS);
  Moment lastPing();

  // --- commands ---
  ipc::Status status();
  std::vector<std::string> warnings();
  std::pair<std::vector<ipc::Profile>, std::vector<std::string>> profiles();
  core::Settings currentSettings();
  ipc::Response applySettings(core::Settings s);

  // --- subscription and relays ---
  void refreshSub();
  net::Error setSub(const std::string& address, bool force);
  static bool sameProfiles(const std::vector<core::Profile>& a, const std::vector<core::Profile>& b);
  void refreshValve(bool rebuild);
  void saveRelays(const std::vector<std::string>& relays);
  void loadRelays();

  // --- steps of later work (connect, health, updates, reports), see daemon_pending.cpp ---
  net::Error connect();
  void teardown();  // caller holds `work`
  void health();
  void refreshExitIP();
  void checkUpdate();
  void flushReports();
  void tell(const std::string& kind, const std::string& text);
  net::Error ping();

  // How many events wait; for tests.
  size_t pendingEvents();

  // ---- fields ----
  const Store store;
  net::Logger& log;
  const std::string exeDir;
  const Timings timings;
  const core::Endpoints endpoints;
  const engine::StartOptions engineOptions;
  sysnet::Network& network;
  const procs::Lister lister;
  std::unique_ptr<net::Client> http;
  // Ends with the daemon (or when Run stops); the jobs' downloads run under it.
  const net::CancelContext life;

  std::mutex work;
  std::mutex mu;
  core::Settings settings;            // mu
  secret sec;                         // mu
  core::Session session;              // mu
  std::shared_ptr<engine::Core> core; // mu
  std::string state = kOff;           // mu
  std::string lastErr;                // mu
  std::optional<std::chrono::system_clock::time_point> since;  // mu
  bool want = false;                  // mu
  bool healthy = false;               // mu
  std::map<std::string, int> pings;   // mu: profile ID -> ms (-1 no answer)
  Moment pingAt;                      // mu
  std::vector<std::string> relays;    // mu
  Moment relaysAt;                    // mu
  std::vector<sysnet::Added> routes;  // mu
  sysnet::Route route;                // mu
  bool ipv6 = false;                  // mu
  int valveNets = 0;                  // mu
  std::optional<ipc::Update> update;  // mu: newest update found (the updater fills it)
  TimePoint nextTry{};                // mu
  net::Duration backoff{};            // mu
  Moment lastSub;                     // mu
  Moment updateAt;                    // the loop only
  std::vector<ipc::CheckItem> checkRes;  // mu
  Moment checkAt;                     // mu
  std::string pick;                   // mu
  bool pickAuto = false;              // mu
  int curPing = 0;                    // mu
  std::map<std::string, TimePoint> sick;  // mu
  std::string exitIP;                 // mu
  Moment exitAt;                      // mu
  std::vector<ipc::CheckItem> routesOut;  // mu
  Moment routesAt;                    // mu
  uint64_t routesGen = 0;             // mu

  std::mutex reportMu;
  Moment reportAt;                    // reportMu

  std::mutex pingMu;                  // guards the running measurement (later work)

  std::mutex warnMu;
  Moment warnAt;                      // warnMu
  std::vector<std::string> warnCache; // warnMu

 private:
  ipc::Response fail(const net::Error& e);
  void handleEvent(const std::string& word);
  void tick(TimePoint& lastHealth);

  // Held from the swap of `sec` to the end of its save (taken before `mu`, never while holding
  // it): two downloads that end together are stored in the order they took `mu`.
  std::mutex secSave_;

  std::mutex evMu_;
  std::condition_variable evCv_;
  std::deque<std::string> events_;  // evMu_
  bool stopping_ = false;           // evMu_: the loop's context ended

  std::mutex jobsMu_;
  std::condition_variable jobsCv_;
  int jobs_ = 0;  // jobsMu_
};

// Whether a span of at least d has passed since m (always true for a moment that never was).
inline bool due(const Moment& m, net::Duration d, TimePoint now) { return !m || now - *m >= d; }

}  // namespace tervik::service
