// Event reports: the queue on disk and its uploads to a loopback maker server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "client/core/report.h"
#include "client/net/testing/poll.h"
#include "client/service/daemon.h"
#include "client/service/daemon_testutil.h"

namespace tervik::service {
namespace {

using namespace std::chrono_literals;
using testing::DaemonEnv;
using testing::DaemonPeer;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Fixture puts this at the end of its default link, and the header check compares it exactly, so
// letter case, the hyphen and the underscore all have to survive the trip.
constexpr const char* kSubID = "abcDEF-123_x";

// POST /app/report with a status the test sets; it can hold an answer until the test lets it go.
struct ReportServer {
  net::testing::HttpsServer https;
  // Guards the plain fields below. redirected is atomic instead because its handler never takes
  // this lock.
  std::mutex mu;
  std::condition_variable cv;
  int status = 204;
  bool hold = false;
  bool held = false;  // an upload waits
  bool released = false;
  std::vector<std::string> bodies;
  std::vector<std::pair<std::string, std::string>> heads;  // X-Tervik-Sub, Content-Type
  std::atomic<int> redirected{0};

  ReportServer() {
    https.server().Post("/app/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lk(mu);
      // Recorded before the hold, so uploads() counts a request when it arrives, not when it is
      // answered. A test that needs the answer processed must wait for the queue to change.
      bodies.push_back(req.body);
      heads.emplace_back(req.get_header_value("X-Tervik-Sub"), req.get_header_value("Content-Type"));
      if (hold) {
        held = true;
        cv.notify_all();
        // The wait gives up mu, so tests can still read the counters while an answer is held. The
        // 20s limit lets a test that failed before calling release() still finish.
        cv.wait_for(lk, 20s, [this] { return released; });
      }
      res.status = status;
      if (status / 100 == 3) res.set_header("Location", "/app/elsewhere");
    });
    https.server().Post("/app/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      ++redirected;
      res.status = 204;
    });
    https.start();
  }
  ~ReportServer() {
    // Opened before stop(), so that no handler is still waiting at the hold when the server shuts
    // down.
    release();
    https.stop();
  }
  void release() {
    {
      std::lock_guard lk(mu);
      // Stays true: with hold still set, every later request passes straight through. The test
      // with a second upload relies on this.
      released = true;
    }
    cv.notify_all();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(https.port()); }
  size_t uploads() {
    std::lock_guard lk(mu);
    return bodies.size();
  }
  std::string body(size_t i) {
    std::lock_guard lk(mu);
    return bodies.at(i);
  }
};

// Members are destroyed in reverse order, so the daemon goes first, while the store and the server
// it talks to still exist.
struct Fixture {
  ReportServer server;
  DaemonEnv env;
  std::unique_ptr<Daemon> d;

  explicit Fixture(std::string link = std::string("https://sub.example/s/") + kSubID) {
    // The port is known only once the server runs, and uploadBatch builds its URL from maker.host,
    // so the host is filled in before the daemon is made.
    env.maker.host = server.host();
    d = env.make();
    DaemonPeer(*d).setSubLink(link);
  }
  DaemonPeer peer() { return DaemonPeer(*d); }
  std::string queue() { return env.store.Reports(); }
};

// n lines of exactly `size` bytes each, line feed included.
std::string lines(int n, size_t size, char fill = 'a') {
  std::string s;
  for (int i = 0; i < n; ++i) {
    std::string l = "{\"n\":" + std::to_string(i) + ",\"x\":\"";
    // The 3 covers the closing quote, brace and line feed. For size 1000 and a one-digit i the
    // prefix is 12 bytes, so 985 fill bytes bring the line to 1000. A size below prefix plus 3
    // would wrap around, as the arithmetic is unsigned.
    l += std::string(size - l.size() - 3, fill);
    l += "\"}\n";
    s += l;
  }
  return s;
}

TEST(ReportUpload, SendsOneBatchAtTheBoundAndTheRestLater) {
  Fixture f;
  const std::string q = lines(40, 1000);
  ASSERT_TRUE(f.env.store.KeepReports(q).ok());
  // Forced, so the period is not consulted. One call sends one batch unless another forced call
  // arrives meanwhile, which is why the rest stays queued.
  f.peer().flushReports(true);
  ASSERT_EQ(f.server.uploads(), 1u);
  // The queue is 40 lines of 1000 bytes. The batch ends at a line boundary, after 32 lines or
  // 32000 bytes, and the other 8 lines go with the second call.
  EXPECT_EQ(f.server.body(0), q.substr(0, 32000));
  EXPECT_EQ(f.queue(), q.substr(32000));
  f.peer().flushReports(true);
  ASSERT_EQ(f.server.uploads(), 2u);
  EXPECT_EQ(f.server.body(1), q.substr(32000));
  // Dropping the last batch removes the file itself instead of leaving an empty one.
  EXPECT_FALSE(fs::exists(f.env.store.path("reports.jsonl")));
  {
    std::lock_guard lk(f.server.mu);
    for (auto& [sub, type] : f.server.heads) {
      EXPECT_EQ(sub, kSubID);
      EXPECT_EQ(type, "application/x-ndjson");
    }
  }
  // Nothing left: nothing is sent.
  f.peer().flushReports(true);
  EXPECT_EQ(f.server.uploads(), 2u);
}

TEST(ReportUpload, OneLongLineGoesAsItsFirstBatch) {
  Fixture f;
  // No line feed falls within the bound, so there is no line end to cut at: the batch is exactly
  // kReportBatch bytes and the remainder of the line stays queued.
  const std::string q = std::string(40000, 'z') + "\n";
  ASSERT_TRUE(f.env.store.KeepReports(q).ok());
  f.peer().flushReports(true);
  ASSERT_EQ(f.server.uploads(), 1u);
  EXPECT_EQ(f.server.body(0), q.substr(0, core::kReportBatch));
  EXPECT_EQ(f.queue(), q.substr(core::kReportBatch));
}

TEST(ReportUpload, OnlyTwoHundredsTakeTheBatch) {
  struct Case {
    int status;
    bool taken;
    std::string log;
  } cases[] = {
      {200, true, ""},
      {204, true, ""},
      {302, false, "отчёт не принят: 302"},
      {500, false, "отчёт не принят: 500"},
      {404, false, "отчёт не принят: 404"},
  };
  // A new fixture for each status, so the upload count, queue and log of one case cannot satisfy
  // the next.
  for (auto& c : cases) {
    SCOPED_TRACE(c.status);
    Fixture f;
    {
      std::lock_guard lk(f.server.mu);
      f.server.status = c.status;
    }
    const std::string q = lines(3, 200);
    ASSERT_TRUE(f.env.store.KeepReports(q).ok());
    f.peer().flushReports(true);
    EXPECT_EQ(f.server.uploads(), 1u);
    // Any other status makes uploadBatch log and return before DropReports, which leaves the queue
    // byte for byte as it was.
    EXPECT_EQ(f.queue(), c.taken ? "" : q);
    EXPECT_EQ(f.server.redirected, 0);  // a redirect is never followed
    if (!c.log.empty()) {
      EXPECT_THAT(f.env.logText(), HasSubstr(c.log));
    }
  }
}

TEST(ReportUpload, UnreachableServerKeepsTheQueue) {
  Fixture f;
  // The server's destructor stops it a second time, so stop() has to tolerate being repeated.
  f.server.https.stop();
  const std::string q = lines(3, 200);
  ASSERT_TRUE(f.env.store.KeepReports(q).ok());
  f.peer().flushReports(true);
  EXPECT_EQ(f.queue(), q);
  EXPECT_THAT(f.env.logText(), HasSubstr("отчёт не ушёл: "));
}

TEST(ReportUpload, NothingWithoutASubscriptionIdentifier) {
  for (std::string link :
       {"", "http://sub.example/s/abcdef123", "https://sub.example/s/abcde", "https://sub.example/s/abc.def.ghi"}) {
    SCOPED_TRACE(link);
    Fixture f(link);
    // The queue must hold something: uploadBatch returns silently on a blank queue before it looks
    // at the identifier, and the log line expected below would never appear.
    ASSERT_TRUE(f.env.store.KeepReports(lines(2, 100)).ok());
    f.peer().flushReports(true);
    EXPECT_EQ(f.server.uploads(), 0u);
    EXPECT_EQ(f.queue(), lines(2, 100));
    EXPECT_THAT(f.env.logText(), HasSubstr("отчёт не отправлен: в подписке нет идентификатора"));
  }
}

TEST(ReportUpload, PeriodicUploadWaitsItsTurn) {
  Fixture f;
  f.env.timings.report = 1h;
  ASSERT_TRUE(f.env.store.KeepReports(lines(2, 100)).ok());
  f.peer().flushReports(false);  // never tried before: due
  EXPECT_EQ(f.server.uploads(), 1u);
  ASSERT_TRUE(f.env.store.KeepReports(lines(2, 100)).ok());
  f.peer().flushReports(false);  // tried a moment ago
  EXPECT_EQ(f.server.uploads(), 1u);
  // Force skips the due() check, so the attempt made a moment ago does not hold this one back.
  f.peer().flushReports(true);
  EXPECT_EQ(f.server.uploads(), 2u);
}

TEST(ReportUpload, ReportQueuedDuringAnUploadSurvivesIt) {
  Fixture f;
  {
    std::lock_guard lk(f.server.mu);
    f.server.hold = true;
  }
  const std::string q = lines(5, 300);
  ASSERT_TRUE(f.env.store.KeepReports(q).ok());
  auto upload = std::async(std::launch::async, [&] { f.peer().flushReports(true); });
  {
    std::unique_lock lk(f.server.mu);
    // Once the server holds the request, the batch has already been taken from the queue. Telling
    // earlier could put the new report into that same batch.
    ASSERT_TRUE(f.server.cv.wait_for(lk, 10s, [&] { return f.server.held; }));
  }
  // A kind that waits for the periodic upload, so nothing else flushes meanwhile.
  f.peer().tell("health", "нет ответа через туннель");
  f.server.release();
  upload.get();
  std::string left = f.queue();
  EXPECT_THAT(left, HasSubstr(R"("kind":"health")"));
  EXPECT_EQ(left.find("\"n\":"), std::string::npos);  // the batch itself went
  EXPECT_EQ(std::count(left.begin(), left.end(), '\n'), 1);
}

// The loop reads the upload clock on every tick: a slow maker server must not hold it up.
TEST(ReportUpload, TheClockIsFreeWhileABatchIsOnItsWay) {
  Fixture f;
  {
    std::lock_guard lk(f.server.mu);
    f.server.hold = true;
  }
  ASSERT_TRUE(f.env.store.KeepReports(lines(2, 100)).ok());
  auto upload = std::async(std::launch::async, [&] { f.peer().flushReports(true); });
  {
    std::unique_lock lk(f.server.mu);
    ASSERT_TRUE(f.server.cv.wait_for(lk, 10s, [&] { return f.server.held; }));
  }
  auto clock = std::async(std::launch::async, [&] { return f.peer().reportAt(); });
  // The 10s here is shorter than the server's 20s hold, so a ready clock cannot be explained by
  // the server giving up. It works because flushReports lets go of reportMu before uploadBatch.
  EXPECT_EQ(clock.wait_for(10s), std::future_status::ready) << "the clock waited for the upload";
  // Checked again before get(), which would otherwise block until the upload ended and hide the
  // failure just recorded.
  if (clock.wait_for(0s) == std::future_status::ready) {
    EXPECT_TRUE(clock.get()) << "the attempt counts from its start";
  }
  f.server.release();
  upload.get();
  EXPECT_EQ(f.queue(), "");
}

// Uploads stay one at a time: an urgent report queued while a batch is out goes in the next
// upload, after the first one's answer, never in a second request beside it.
TEST(ReportUpload, AnUrgentReportDuringAnUploadGoesNext) {
  Fixture f;
  {
    std::lock_guard lk(f.server.mu);
    f.server.hold = true;
  }
  const std::string q = lines(3, 200);
  ASSERT_TRUE(f.env.store.KeepReports(q).ok());
  auto upload = std::async(std::launch::async, [&] { f.peer().flushReports(true); });
  {
    std::unique_lock lk(f.server.mu);
    ASSERT_TRUE(f.server.cv.wait_for(lk, 10s, [&] { return f.server.held; }));
  }
  // "off" is urgent, so tell starts a forced flush in the background. That flush finds reportBusy_
  // set, sets reportAgain_ and returns; the flush already running then loops for a second batch.
  f.peer().tell("off", "");
  EXPECT_TRUE(net::testing::Never([&] { return f.server.uploads() != 1u; }, 200ms))
      << "a second upload beside the first";
  f.server.release();
  upload.get();
  // Polled because the background flush may also run only after the first one has finished, and
  // then sends the second batch itself. Either order ends with an empty queue.
  ASSERT_TRUE(net::testing::Eventually([&] { return f.queue().empty(); }));
  ASSERT_TRUE(net::testing::Eventually([&] { return f.server.uploads() >= 2; }));
  EXPECT_EQ(f.server.body(0), q);
  EXPECT_THAT(f.server.body(1), HasSubstr(R"("kind":"off")"));
  EXPECT_EQ(f.server.body(1).find("\"n\":"), std::string::npos) << "the first batch went once";
}

TEST(ReportUpload, UrgentKindsUploadAtOnceOthersWait) {
  Fixture f;
  for (std::string kind : {"health", "routes", "settings"}) f.peer().tell(kind, "");
  EXPECT_TRUE(net::testing::Never([&] { return f.server.uploads() != 0u; }, 100ms));
  f.peer().tell("off", "");
  ASSERT_TRUE(net::testing::Eventually([&] { return f.server.uploads() == 1; }));
  std::string sent = f.server.body(0);
  // The three waiting reports leave together with the urgent one: 3 + 1 line feeds in a single
  // body.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), '\n'), 4);
  EXPECT_THAT(sent, HasSubstr(R"("kind":"off")"));
  // The server counts the upload before it answers, and the lines are dropped only after the
  // answer, so the queue may be non-empty for a moment.
  ASSERT_TRUE(net::testing::Eventually([&] { return f.queue().empty(); }));
}

TEST(ReportQueue, TrimsTheOldestLinesAtTheCap) {
  DaemonEnv env;
  // 100 bytes short of the cap, in 500-byte lines after one short first line.
  std::string q = lines(1, core::kReportQueueCap - 100 - 409 * 500) + lines(409, 500, 'b');
  ASSERT_EQ(q.size(), core::kReportQueueCap - 100);
  ASSERT_TRUE(env.store.KeepReports(q).ok());
  core::Report r;
  r.Kind = "settings";
  r.V = "1.0";
  r.OK = true;
  // These 300 characters alone exceed the 100 bytes left under the cap, so the push has to drop
  // old lines.
  r.Mode = std::string(300, 'm');  // not redacted, so the line keeps its length
  ASSERT_TRUE(env.store.PushReport(r).ok());
  std::string now = env.store.Reports();
  EXPECT_LE(now.size(), core::kReportQueueCap);
  // Starts at a line start of the old queue and ends with the new line.
  std::string all = q + core::ReportLine(core::Clean(r)) + "\n";
  ASSERT_GE(all.size(), now.size());
  // What remains must be a suffix of the old queue plus the new line: only the oldest bytes may
  // go, and nothing in between.
  EXPECT_EQ(all.substr(all.size() - now.size()), now);
  // The byte just before the kept part is a line feed, so the cut fell between lines and not
  // inside one.
  EXPECT_EQ(all[all.size() - now.size() - 1], '\n');
  EXPECT_THAT(now, HasSubstr(R"("kind":"settings")"));
  EXPECT_TRUE(testing::OwnerOnly(env.store.path("reports.jsonl")));
}

TEST(ReportQueue, ConcurrentPushesLoseNothing) {
  DaemonEnv env;
  std::vector<std::future<void>> jobs;
  for (int t = 0; t < 8; ++t) {
    jobs.push_back(std::async(std::launch::async, [&env, t] {
      for (int i = 0; i < 10; ++i) {
        core::Report r;
        r.Kind = "health";
        r.Err = "t" + std::to_string(t) + "i" + std::to_string(i);
        ASSERT_TRUE(env.store.PushReport(r).ok());
      }
    }));
  }
  for (auto& j : jobs) j.get();
  std::string q = env.store.Reports();
  // 8 threads with 10 pushes each. Two pushes that read the same old queue and both wrote it back
  // would leave fewer than 80 lines.
  EXPECT_EQ(std::count(q.begin(), q.end(), '\n'), 80);
}

TEST(ReportQueue, MissingOrDamagedFileReadsEmpty) {
  DaemonEnv env;
  EXPECT_EQ(env.store.Reports(), "");
  ASSERT_TRUE(env.store.KeepReports("x\n").ok());
  ASSERT_TRUE(env.store.KeepReports("").ok());
  EXPECT_FALSE(fs::exists(env.store.path("reports.jsonl")));
  ASSERT_TRUE(env.store.KeepReports("").ok());  // already gone: no error
  // A link planted in its place is not followed (where the platform lets a test plant one).
  std::error_code ec;
  // The path is free because the empty KeepReports calls above removed the file. The target
  // normally has content, so an empty result shows that the link was not read through.
  fs::create_symlink("/etc/passwd", env.store.path("reports.jsonl"), ec);
  if (ec) GTEST_SKIP() << "no symbolic link here: " << ec.message();
  EXPECT_EQ(env.store.Reports(), "");
}

TEST(ReportSnapshot, CarriesTheMomentAndNoSecret) {
  Fixture f;
  core::Profile p;
  p.ID = "a1b2c3d4e5";
  p.Title = "Germany vless://0f8b3c1e-2d4a-4b6c-9e8f-1a2b3c4d5e6f@198.51.100.7:443";
  p.Proto = "VLESS";
  f.peer().addProfile(p);
  f.peer().setPick(p.ID, "203.0.113.5", 87);
  f.peer().setPickAuto(true);
  f.peer().setCurPing(87);
  f.peer().force(State::On);
  // Names must match the strings reportSnapshot compares: the first line fills Where, the second
  // Plain. The URL with its token is planted to be removed while the country stays.
  f.peer().setRoutesOut({{"Через VPN", "ok", true, "Германия, https://geo.example/q?token=abcdefghijklmnopqrstuvwx"},
                         {"Ваш обычный интернет", "ok", true, "Москва"}});
  core::Settings s = f.d->currentSettings();
  std::string err = "hysteria2://" + std::string(testing::kSecretPassword) +
                    "@198.51.100.8:8443 и 0f8b3c1e-2d4a-4b6c-9e8f-1a2b3c4d5e60 не ответили";
  f.peer().tell("fail", err);
  // "fail" is urgent, so the checks below run on the body that really went out, not on the
  // snapshot in memory.
  ASSERT_TRUE(net::testing::Eventually([&] { return f.server.uploads() == 1; }));
  std::string line = f.server.body(0);
  auto j = core::Json::parse(line);
  EXPECT_EQ(j["kind"], "fail");
  EXPECT_EQ(j["state"], "on");
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["proto"], "VLESS");
  EXPECT_EQ(j["auto"], true);
  EXPECT_EQ(j["ping"], 87);
  EXPECT_EQ(j["mode"], s.Mode);
  EXPECT_EQ(j["plain"], "Москва");
  EXPECT_THAT(j["where"].get<std::string>(), HasSubstr("Германия"));
  EXPECT_THAT(j["err"].get<std::string>(), HasSubstr("[скрыто]"));
  EXPECT_THAT(j["profile"].get<std::string>(), HasSubstr("Germany"));
  // Fragments, so partial redaction fails too: the first UUID group and the address prefix each
  // cover both the profile title and the error text.
  for (std::string secret : {std::string(testing::kSecretPassword), std::string("0f8b3c1e"), std::string("198.51.100"),
                             std::string("abcdefghijklmnopqrstuvwx")}) {
    EXPECT_THAT(line, Not(HasSubstr(secret)));
  }
}

TEST(ReportSnapshot, ProgramsAsBaseNamesAndAnOKEventWithoutErr) {
  Fixture f;
  f.d->Handle([] {
    ipc::Request r;
    r.Op = "set_settings";
    core::Settings s;
    s.Mode = "only";
    s.Apps = {"/opt/Games/Steam.EXE", "/home/user/.local/bin/secret-tool"};
    r.Settings = s;
    return r;
  }());
  // Called directly, so the cleaned report can be inspected without going through the queue or an
  // upload. Empty text is what makes OK true.
  core::Report r = f.peer().reportSnapshot("settings", "");
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Err, "");
  for (auto& a : r.Apps) EXPECT_EQ(a.find('/'), std::string::npos) << a;
  std::string line = core::ReportLine(r);
  EXPECT_THAT(line, HasSubstr(R"("ok":true)"));
  // An empty Err is left out of the line altogether, not written as an empty string.
  EXPECT_THAT(line, Not(HasSubstr("\"err\"")));
  EXPECT_THAT(line, Not(HasSubstr("/home/user")));
}

}  // namespace
}  // namespace tervik::service
