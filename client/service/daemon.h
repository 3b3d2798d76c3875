// The daemon: the service's central object. It holds the settings, the stored subscription, the
// connect intent, the running engine with its routes and the state shown to the user; Run is its
// event loop and Handle answers the window's requests.
//
// Threads: Run on one task of its own; Handle from any number of socket tasks at once; short jobs
// (goSafe) beside them.
//
// Locks, in the order they are taken (the compiler checks the annotations under clang):
//   work     serialises connect and teardown; a connect holds it for its whole length.
//   saveMu_  orders the writes of persisted records (settings, session, subscription, relays): held
//            from the change in memory to the end of its write, so the last change is the last write.
//   mu       the daemon's shared fields; held only to copy values in and out, never across network,
//            engine, route or file work.
// warnMu, reportMu and pingMu guard their own fields and are never held together with the others.
// evMu_ and jobsMu_ guard the event queue and the job count; nothing is taken while holding them.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/config.h"
#include "client/core/endpoints.h"
#include "client/core/health.h"
#include "client/core/profile.h"
#include "client/core/report.h"
#include "client/core/session.h"
#include "client/core/settings.h"
#include "client/core/update.h"
#include "client/engine/core.h"
#include "client/ipc/messages.h"
#include "client/net/context.h"
#include "client/net/http.h"
#include "client/net/log.h"
#include "client/net/sync.h"
#include "client/procs/procs.h"
#include "client/service/build_config.h"
#include "client/service/step_trace.h"
#include "client/service/store.h"
#include "client/service/timings.h"
#include "client/service/tunnel_state.h"
#include "client/sysnet/network.h"
#include "client/sysnet/route.h"

namespace tervik::service {

using Clock = net::Clock;
using TimePoint = Clock::time_point;
// A moment that may never have happened ("the zero time"): anything is due after it.
using Moment = std::optional<TimePoint>;

// What a tool run for the daemon left: set `error` when it could not start; otherwise its exit code
// and its output (standard output and error together).
struct ToolRun {
  net::Error error;
  int code = -1;
  std::string output;
};

// The maker's web server and the updater's hand-off. The build's values unless a test gives its own.
struct Maker {
  // "host" or "host:port"; manifests, installers and report uploads go there over https.
  std::string host = TERVIK_BUILD_MAKER_HOST;
  // The update public key, standard base64 of 32 bytes; empty or malformed turns updates off.
  std::string updateKey = TERVIK_BUILD_UPDATE_KEY;
  // At most this many bytes of an installer are read; a longer one fails its sum.
  size_t installerCap = core::kMaxInstallerBody;
  // Runs a program by its argument vector, never through a shell (the installer's hand-off); the
  // machine's own when empty.
  std::function<ToolRun(const std::vector<std::string>& argv)> run;
};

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
  Maker maker;
  // Subscriptions may be fetched from this machine's own, loopback and link-local addresses
  // ("debug" and tests, whose servers listen on loopback). The service never does: its root fetch
  // would reach local HTTPS services on behalf of any account.
  bool localSubscriptions = false;
  // Ends the process at once with this code (an engine that will not close); _exit when empty.
  // Tests record the call instead.
  std::function<void(int)> exit;
};

// A fixed address inside Valve's relay network: the checks look up the system's route to it, the
// interface Valve's traffic would leave by.
inline constexpr const char* kValveProbe = "155.133.248.36";

// The refusal of a subscription served from this machine or its link (outside "debug").
inline constexpr const char* kLocalSubText =
    "подписка ведёт на этот компьютер или в его локальный сегмент, такие адреса служба не открывает";

// The message of the state "error" after the health watch gave the tunnel up.
inline constexpr const char* kGiveUpText =
    "Серверы перестали отвечать, вернул прямой интернет. Подключитесь заново или выберите другой сервер.";

// The sentence added to the warnings while "on" and the last health check failed.
inline constexpr const char* kNoAnswerWarning =
    "Нет ответа через туннель. Если не пройдёт само, клиент перейдёт на другой профиль или вернёт "
    "прямой интернет.";

// The route check's place text: the place's Text, then " · " and the trimmed operator when asked
// for and known (the operator alone when there is no text).
std::string placeLine(bool withISP, const engine::Place& p);

namespace testing {
class DaemonPeer;
}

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
  void Run(const net::Context& ctx) EXCLUDES(work, saveMu_, mu);

  // One request from the window; safe from many tasks at once.
  ipc::Response Handle(const ipc::Request& req) EXCLUDES(work, saveMu_, mu);

  // Offers an event to the loop without waiting; dropped when eight are already queued. A queued
  // "suspend" also cancels a connect in progress.
  void event(Event e) EXCLUDES(evMu_, mu);
  // The same for a sender that speaks in words; an unknown word is logged and not queued.
  void event(std::string_view word) EXCLUDES(evMu_, mu);

  // Copies of what the window sees.
  ipc::Status status() EXCLUDES(mu, warnMu);
  std::vector<std::string> warnings() EXCLUDES(mu, warnMu);
  std::pair<std::vector<ipc::Profile>, std::vector<std::string>> profiles() EXCLUDES(mu);
  core::Settings currentSettings() EXCLUDES(mu);

  // How many events wait.
  size_t pendingEvents() EXCLUDES(evMu_);

  // Copies of the step traces of the last connect and of the last teardown outside a connect;
  // waits for a connect in progress.
  std::pair<StepTrace, StepTrace> traces() EXCLUDES(work);

  static bool tunnelChanged(const core::Settings& oldS, const core::Settings& newS);

 private:
  friend class testing::DaemonPeer;

  // --- crash guard ---
  // Runs fn here; a crash is logged as "сбой в <name>: ..." and swallowed.
  void safe(const std::string& name, const std::function<void()>& fn);
  // Runs safe(name, fn) on a new task and returns at once. The destructor waits for such tasks.
  void goSafe(const std::string& name, std::function<void()> fn) EXCLUDES(jobsMu_);

  // --- loop ---
  void handleEvent(Event e) EXCLUDES(work, saveMu_, mu);
  // The start-up decision: connect on its own, or say why not (the update marker goes either way).
  void connectAtStart() EXCLUDES(work, saveMu_, mu);
  // Waits for the next event (set in `ev`) or the tick at nextTick (`ev` left empty); false once
  // the loop's context has ended.
  bool nextInput(TimePoint nextTick, std::optional<Event>& ev) EXCLUDES(evMu_);
  void tick(TimePoint& lastHealth) EXCLUDES(work, saveMu_, mu, reportMu);

  // --- state ---
  // The one way the tunnel's state moves: the consequence the table (tunnel_state.h) gives `ev` in
  // the state as it stands. A refused event is logged and applies nothing, `first` included, and
  // gives false. `first` (a teardown) runs once the event is admitted, before the state moves;
  // only holders of `work` move the state, so the state the table saw is the one that moves.
  bool enter(TunnelEvent ev, const std::string& msg, const std::function<void()>& first = {}) REQUIRES(work)
      EXCLUDES(saveMu_, mu);
  // Writes the state: `since` moves when it differs, the message goes with it.
  void setStateLocked(State to, const std::string& msg) REQUIRES(mu);
  void saveSession() EXCLUDES(saveMu_, mu);
  Moment lastPing() EXCLUDES(mu);

  // One change of a persisted record. `change` runs under mu and gives the record to write (or
  // nothing to write); `write` runs after mu is let go. saveMu_ is held across both, so changes
  // reach the disk in the order they were made in memory.
  template <class Change, class Write>
  void persist(Change change, Write write) EXCLUDES(saveMu_, mu) {
    net::MutexLock saving(saveMu_);
    decltype(change()) record;
    {
      net::MutexLock lk(mu);
      record = change();
    }
    if (record) write(*record);
  }
  // One change of the session record: `change` sets its fields under mu; session.json is written
  // after, a failure only logged.
  template <class Change>
  void persistSession(Change change) EXCLUDES(saveMu_, mu) {
    persist(
        [&]() REQUIRES(mu) {
          change(session);
          return std::optional<core::Session>(session);
        },
        [&](const core::Session& s) {
          if (net::Error e = store.SaveSession(s); !e.ok()) log.Printf("session.json: {}", e.text());
        });
  }

  // --- commands ---
  // The locks an op's handler takes (beside warnMu, pingMu and reportMu for their own fields).
  enum Locks : unsigned { kMu = 1, kSave = 2, kWork = 4 };
  struct Op {
    std::string_view name;
    unsigned locks;
    ipc::Response (*run)(Daemon& d, const ipc::Request& req);
  };
  // The table of the window's ops (handle.cpp).
  static const std::vector<Op>& ops();
  // A successful answer with the status as it stands after the work.
  ipc::Response ok(ipc::Response r) EXCLUDES(mu, warnMu);
  // The adapter and process scans behind the warnings; no lock held.
  std::vector<std::string> scanWarnings() EXCLUDES(mu, warnMu);
  ipc::Response fail(const net::Error& e) EXCLUDES(mu, warnMu);
  // Edits the settings in force (under mu, so an edit never works on a stale copy), stores them
  // and reconnects when the tunnel changed.
  ipc::Response applySettings(const std::function<void(core::Settings&)>& edit) EXCLUDES(work, saveMu_, mu);
  void disconnect() EXCLUDES(work, saveMu_, mu);
  // The machine goes to sleep: the tunnel comes down, the wish stays.
  void suspend() EXCLUDES(work, saveMu_, mu);

  // --- subscription and relays ---
  void refreshSub() EXCLUDES(saveMu_, mu);
  net::Error setSub(const std::string& address, bool force) EXCLUDES(saveMu_, mu);
  static bool sameProfiles(const std::vector<core::Profile>& a, const std::vector<core::Profile>& b);
  // Keeps the latencies of these profiles only; the others are moved to dropped (freed by the caller
  // after mu).
  void keepPingsOf(const std::vector<core::Profile>& profiles, std::map<std::string, int>& dropped) REQUIRES(mu);
  void refreshValve(bool rebuild) EXCLUDES(saveMu_, mu);
  void loadRelays() EXCLUDES(mu);

  // --- connect and teardown ---
  // One connect under its own child of `life`, held in connectCtx_ so that "disconnect", "suspend"
  // and the stop end it instead of waiting behind `work`.
  net::Error connect() EXCLUDES(work, saveMu_, mu);
  // The connect itself; a cancelled one takes down what it started and leaves the state to its
  // canceller.
  net::Error connectLocked(const net::Context& ctx) REQUIRES(work) EXCLUDES(saveMu_, mu);
  // Ends a connect in progress, or the next one to take `work` when it is still waiting for it.
  void cancelConnect() EXCLUDES(mu);
  // Takes the tunnel down. A DNS guard of ours stays when keepGuard (a connect about to guard its
  // next engine keeps it across the change), else it goes once the engine has.
  void teardown(bool keepGuard = false) REQUIRES(work) EXCLUDES(saveMu_, mu);
  // Marks the end of a step in the running trace (the connect's, or a teardown's of its own).
  void mark(Step s) REQUIRES(work) {
    if (tracing_) tracing_->Mark(s);
  }
  // Marks an engine start, split into the adapter's steps when it came up.
  void markStart(const net::Result<engine::Core::Started>& started) REQUIRES(work) {
    if (!tracing_) return;
    if (started.ok()) {
      tracing_->Part(Step::Build, started->steps.build);
      tracing_->Part(Step::EngineReady, started->steps.ready);
    }
    tracing_->Mark(Step::EngineStart);
  }
  // Installs (or rewrites in place) the DNS guard for a tunnel carrying IPv6 or not; the error text
  // when it is not in place.
  std::string installDNSGuard(bool v6) REQUIRES(work) EXCLUDES(mu);
  // installDNSGuard in two halves, so the first engine's configuration is written meanwhile: the
  // start hands the install to a task, the finish waits for it and takes in its outcome (the
  // error text, empty when the guard went in or none was started).
  void startDNSGuardInstall(bool v6) REQUIRES(work) EXCLUDES(mu);
  std::string finishDNSGuardInstall() REQUIRES(work) EXCLUDES(mu);
  // Removes the DNS guard when one of ours may be in place; nothing to ask nftables otherwise.
  void dropDNSGuard() REQUIRES(work) EXCLUDES(mu);
  // Waits for a guard removal that a teardown handed off; the guard is ours no more once it worked.
  void settleDNSGuard() REQUIRES(work) EXCLUDES(mu);
  // The steps of one candidate: build, start (again without IPv6 when that fails), verify within
  // `limit`. A verification failure wraps errNoTraffic.
  net::Error startOne(const net::Context& ctx, const sysnet::Route& via, net::Duration limit, core::BuildInput in)
      REQUIRES(work) EXCLUDES(saveMu_, mu);
  // Probes until one passes or ctx's deadline; the last probe error.
  net::Error verify(const net::Context& ctx) EXCLUDES(mu);
  // Closes the running engine, leaving the routes in place.
  void stopCore() REQUIRES(work) EXCLUDES(saveMu_, mu);
  // Closes an engine within timings.closeCore; one that will not close ends the process, after the
  // given routes are removed and the stored records say so.
  void closeCore(const std::shared_ptr<engine::Core>& c, const std::vector<sysnet::Added>& added,
                 const sysnet::TunnelRecord& tunnelAdded = {}) EXCLUDES(saveMu_, mu);
  // Puts the tunnel's own routes in place for the engine just started (daemon_tunnel.cpp), recorded
  // in state.json beside the bypass routes before each change.
  net::Error addTunnelRoutes(const net::Context& ctx, const sysnet::Route& via, bool v6) REQUIRES(work) EXCLUDES(mu);
  // Gives the tunnel up for the direct internet (`why`: WentDirect or GiveUp): teardown, then the
  // table's consequence (no more wish to connect, one more fail). Nothing when the table refuses.
  void failOpen(TunnelEvent why, const std::string& msg) REQUIRES(work) EXCLUDES(saveMu_, mu);

  // --- small shared steps (daemon_util.cpp) ---
  // The stored profile's "Title · Proto", or "профиль <id>" for an ID not stored.
  std::string profileName(const std::string& id) EXCLUDES(mu);
  // Both geo data files lie beside the service program.
  bool hasGeo() const;
  // Drops the cached route check: where traffic goes has changed.
  void forgetRoutes() REQUIRES(mu);
  // Keeps a profile that carried no traffic behind the others in «Авто» for timings.sick.
  void markSick(const std::string& id, const net::Error& why) EXCLUDES(mu);

  // --- diagnostics (daemon_check.cpp, daemon_routes.cpp, daemon_diag.cpp) ---
  // The self-check: a fresh list every call, kept in checkRes/checkAt for the report. Up to three
  // network lines of timings.checkStep each while an engine runs; none of its own without one.
  std::vector<ipc::CheckItem> check(const std::string& window) EXCLUDES(work, saveMu_, mu, warnMu);
  // A small GET over the machine's own routes, names through the tunnel's DNS: the body's first 256
  // bytes, trimmed, double quotes at both ends removed. The status code is not looked at.
  net::Result<std::string> sysGet(const net::Context& ctx, const std::string& url) const;
  // Where traffic goes: the stored result while younger than timings.routesCache, else measured
  // anew and stored unless the generation moved meanwhile.
  std::vector<ipc::CheckItem> routeCheck() EXCLUDES(mu);
  std::vector<ipc::CheckItem> measureRoutes(const std::shared_ptr<engine::Core>& eng, const core::Settings& s)
      EXCLUDES(mu);
  // Geolocation through the outbound `tag`, the exit address alone when that fails.
  net::Result<engine::Place> placeOf(const engine::Core& eng, const std::string& tag) const;
  // This machine's place without the engine; the zero Place on failure.
  engine::Place ownPlace() const;
  // The support text: versions, status, settings, session, the last checklist, log tails; redacted.
  std::string diag(const std::string& window) EXCLUDES(mu, warnMu);

  // --- connect steps (daemon_connect.cpp), health and measurement (daemon_health.cpp, daemon_ping.cpp) ---
  // prepare, choose the candidates, try each.
  net::Error connectSteps(const net::Context& ctx) REQUIRES(work) EXCLUDES(saveMu_, mu);
  struct ConnectPlan;
  // The inputs copied in, the physical route, the Valve bypass routes, the engine's build input.
  net::Result<ConnectPlan> prepareConnect(const net::Context& ctx) REQUIRES(work) EXCLUDES(saveMu_, mu);
  void addValveRoutes(const sysnet::Route& via, const std::vector<std::string>& cidrs) REQUIRES(work) EXCLUDES(mu);
  // The selected profile, or up to three of «Авто» (measuring first when nothing was measured).
  net::Result<std::vector<std::string>> connectCandidates(const net::Context& ctx, ConnectPlan& plan) REQUIRES(work)
      EXCLUDES(saveMu_, mu);
  // The first candidate that starts and carries traffic makes the tunnel; all failing, the direct
  // internet.
  net::Error tryCandidates(const net::Context& ctx, ConnectPlan& plan, const std::vector<std::string>& cands)
      REQUIRES(work) EXCLUDES(saveMu_, mu);
  void connected(const std::string& id, const ConnectPlan& plan) REQUIRES(work) EXCLUDES(saveMu_, mu);
  // One connectivity check through the tunnel and what its verdict asks for (daemon_health.cpp).
  void health() EXCLUDES(work, saveMu_, mu);
  // The verdict GiveUp about `probed`: the direct internet, unless that engine is gone meanwhile.
  void giveUp(const std::shared_ptr<engine::Core>& probed) EXCLUDES(work, saveMu_, mu);
  // Whether `c` is the engine that runs now. Late results (verdicts, addresses, figures) hold the
  // instance they are about, so it cannot be freed and its address reused while they compare.
  bool runsNow(const std::shared_ptr<engine::Core>& c) EXCLUDES(mu);
  // Asks for the address the tunnel leaves through; kept only while the same engine runs.
  void refreshExitIP() EXCLUDES(mu);
  // Measures every stored profile, or waits for the run in progress and gives its result
  // (daemon_ping.cpp).
  net::Error ping() EXCLUDES(pingMu, mu);
  // The run itself; only ping calls it.
  net::Error measure() EXCLUDES(pingMu, mu);
  struct pingRun;

  // --- updates (daemon_update.cpp) ---
  // Fetches and verifies the manifest and offers a newer version in the status; an automatic check
  // with AutoUpdate on also installs it.
  net::Error checkUpdate(bool automatic) EXCLUDES(mu);
  // Downloads the offered installer, checks its sum and hands it to the scheduler. One at a time:
  // a second ask while the first runs, or while the unit it scheduled still installs, is refused.
  net::Error applyUpdate() EXCLUDES(mu);
  net::Error scheduleUpdate(const std::string& path);
  // Whether the transient unit of an earlier installation is still active.
  bool updateUnitRuns();
  // A program by its argument vector: maker.run, or the machine's own.
  ToolRun runTool(const std::vector<std::string>& argv);

  // --- event reports (daemon_report.cpp) ---
  // Queues a report of the event and, for the kinds that matter at once, starts an upload.
  void tell(const std::string& kind, const std::string& text) EXCLUDES(mu, reportMu);
  core::Report reportSnapshot(const std::string& kind, const std::string& text) EXCLUDES(mu);
  // Uploads one batch of the queue; without `force` only when the last try is old enough. One
  // upload at a time, none under a lock: a forced ask during one makes it send again afterwards.
  void flushReports(bool force) EXCLUDES(reportMu, mu);
  // One POST of the queue's first batch; what was sent leaves the queue when it is taken.
  void uploadBatch() EXCLUDES(reportMu, mu);

  // ---- set once ----
  const Store store;
  net::Logger& log;
  const std::string exeDir;
  const Timings timings;
  const core::Endpoints endpoints;
  const engine::StartOptions engineOptions;
  sysnet::Network& network;
  const procs::Lister lister;
  const Maker maker;
  const std::unique_ptr<net::Client> http;
  // The report uploads' own client: a redirect is not an acceptance, so none is followed.
  const std::unique_ptr<net::Client> reportHttp_;
  // Ends with the daemon (or when Run stops); the jobs' downloads and every connect run under it.
  const net::CancelContext life;
  // The extra CA the daemon's own HTTPS (the tunnel probe included) trusts; empty for none.
  const std::string extraCAFile_;
  const bool localSubscriptions_;
  const std::function<void(int)> exit_;
  // Replaces connectSteps when set (tests); set before the daemon runs.
  std::function<net::Error(const net::Context&)> stepsForTest_;
  // Replaces measure when set (tests); set before the daemon runs.
  std::function<net::Error()> measureForTest_;

  // ---- the loop's own ----
  Moment updateAt;

  // ---- work ----
  net::Mutex work ACQUIRED_BEFORE(saveMu_);

  // ---- saveMu_ ----
  net::Mutex saveMu_ ACQUIRED_BEFORE(mu);

  // ---- mu ----
  net::Mutex mu;
  core::Settings settings GUARDED_BY(mu);
  secret sec GUARDED_BY(mu);
  core::Session session GUARDED_BY(mu);
  // The running tunnel: what a connect puts in place, emptied by every teardown (a failed
  // candidate's stopCore closes only its engine; the routes stay for the next one).
  struct Running {
    std::shared_ptr<engine::Core> core;
    core::Built built;
    std::vector<sysnet::Added> routes;
    sysnet::TunnelRecord tunnel;  // the tunnel's own routes and rp_filter change
    sysnet::Route route;
    bool ipv6 = false;
    int valveNets = 0;
    // Why the DNS guard could not be installed; empty when it was or was not asked.
    std::string dnsGuardErr;
    bool dnsGuardAsked = false;  // connected with DNSGuard on
    bool healthy = false;        // the last health check passed (true right after the connect)
    std::string pick;            // the profile in use
    int curPing = 0;
    std::string exitIP;
    Moment exitAt;
  };
  // The wish to connect and the delay of the next automatic try.
  struct RetryState {
    bool want = false;
    net::Duration backoff{};
    TimePoint nextTry{};
  };
  // Figures kept between uses: measurements, the Valve relays, the last checklist and route check.
  struct Caches {
    std::map<std::string, int> pings;  // profile ID -> ms (-1 no answer)
    Moment pingAt;
    std::vector<std::string> relays;
    Moment relaysAt;
    std::vector<ipc::CheckItem> checkRes;
    Moment checkAt;
    std::vector<ipc::CheckItem> routesOut;
    Moment routesAt;
    uint64_t routesGen = 0;
  };
  Running run GUARDED_BY(mu);
  RetryState retry GUARDED_BY(mu);
  Caches cache GUARDED_BY(mu);
  State state GUARDED_BY(mu) = State::Off;
  std::string lastErr GUARDED_BY(mu);
  std::optional<std::chrono::system_clock::time_point> since GUARDED_BY(mu);
  core::Health guard GUARDED_BY(mu);
  // Whether the guard of ours in place lets IPv6 DNS into the tunnel; none when no guard of ours
  // may be in place. Installed and removed only under `work`.
  std::optional<bool> dnsGuardFor GUARDED_BY(work);
  // The removal of that guard, while it runs beside the daemon (dropDNSGuard).
  std::future<net::Error> guardRemoval_ GUARDED_BY(work);
  // An install of the guard running beside the first engine's start, and the IPv6 it lets through.
  std::shared_future<net::Error> guardInstall_ GUARDED_BY(work);
  bool guardInstallV6_ GUARDED_BY(work) = false;
  // Where the time of the last connect and of the last teardown outside a connect went.
  StepTrace connectTrace_ GUARDED_BY(work);
  StepTrace teardownTrace_ GUARDED_BY(work);
  // The trace the steps mark into: the connect's while one runs (its teardowns included).
  StepTrace* tracing_ GUARDED_BY(work) = nullptr;
  std::optional<core::Manifest> update GUARDED_BY(mu);  // newest verified update on offer
  bool installing_ GUARDED_BY(mu) = false;              // an installation runs
  Moment lastSub GUARDED_BY(mu);
  // Whether the last pick was «Авто»'s; kept past the teardown for the reports that follow it.
  bool pickAuto GUARDED_BY(mu) = false;
  std::map<std::string, TimePoint> sick GUARDED_BY(mu);
  // The owner of the running connect's context, while one runs.
  std::optional<net::CancelContext> connectCtx_ GUARDED_BY(mu);
  // Counts cancelConnect calls, so a connect that was waiting for `work` sees one made meanwhile.
  uint64_t cancelGen_ GUARDED_BY(mu) = 0;

  // ---- reportMu: the upload clock, and who uploads; never held across the upload itself ----
  net::Mutex reportMu;
  Moment reportAt GUARDED_BY(reportMu);
  bool reportBusy_ GUARDED_BY(reportMu) = false;   // an upload is on its way
  bool reportAgain_ GUARDED_BY(reportMu) = false;  // a forced upload was asked for meanwhile

  // ---- pingMu: the running measurement ----
  net::Mutex pingMu;
  std::shared_ptr<pingRun> pingOn GUARDED_BY(pingMu);

  // ---- warnMu: the cache only; the scan that fills it runs outside ----
  net::Mutex warnMu;
  Moment warnAt GUARDED_BY(warnMu);
  std::vector<std::string> warnCache GUARDED_BY(warnMu);
  bool warnScanning_ GUARDED_BY(warnMu) = false;  // a scan is out; no second one beside it

  // ---- evMu_ ----
  net::Mutex evMu_;
  net::CondVar evCv_;
  std::deque<Event> events_ GUARDED_BY(evMu_);
  bool stopping_ GUARDED_BY(evMu_) = false;  // the loop's context ended

  // ---- jobsMu_ ----
  net::Mutex jobsMu_;
  net::CondVar jobsCv_;
  int jobs_ GUARDED_BY(jobsMu_) = 0;
};

// Whether a span of at least d has passed since m (always true for a moment that never was).
inline bool due(const Moment& m, net::Duration d, TimePoint now) { return !m || now - *m >= d; }

}  // namespace tervik::service
