// The updater against a loopback maker server whose manifests are signed by a key made here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "client/core/base64.h"
#include "client/core/subscription.h"
#include "client/core/update.h"
#include "client/net/testing/poll.h"
#include "client/service/commands.h"
#include "client/service/daemon.h"
#include "client/service/daemon_testutil.h"
#include "client/service/version.h"

namespace tervik::service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::DaemonEnv;
using testing::DaemonPeer;
namespace fs = std::filesystem;

// An Ed25519 key pair made for the test.
struct Keys {
  EVP_PKEY* pkey = nullptr;
  std::string pub;

  Keys() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &pkey);
    EVP_PKEY_CTX_free(ctx);
    size_t n = 32;
    pub.resize(n);
    EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(pub.data()), &n);
    pub.resize(n);
  }
  ~Keys() { EVP_PKEY_free(pkey); }
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  std::string base64() const { return core::Base64Encode(pub, core::Base64Alphabet::Standard, true); }

  void sign(core::Manifest& m) const {
    std::string msg = m.Signed();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(n);
    m.Sig = core::Base64Encode(sig, core::Base64Alphabet::Standard, true);
  }
};

// The maker's web server: the manifest and the installer, each with a status the test sets; the
// installer can stall after its first bytes until the test lets it go.
struct MakerServer {
  net::testing::HttpsServer https;
  std::mutex mu;
  std::condition_variable cv;
  std::string manifest;
  int manifestStatus = 200;
  bool manifestStalls = false;
  std::string installer;
  int installerStatus = 200;
  bool stall = false;
  bool released = false;
  std::string userAgent;
  std::atomic<int> manifestHits{0}, installerHits{0};

  MakerServer() {
    https.server().Get(core::kManifestPath, [this](const httplib::Request& req, httplib::Response& res) {
      ++manifestHits;
      std::lock_guard lk(mu);
      userAgent = req.get_header_value("User-Agent");
      res.status = manifestStatus;
      if (!manifestStalls) {
        res.set_content(manifest, "application/json");
        return;
      }
      std::string body = manifest;
      res.set_chunked_content_provider("application/json", [this, body](size_t, httplib::DataSink& sink) {
        sink.write(body.data(), std::min<size_t>(body.size(), 10));
        std::unique_lock lk(mu);
        cv.wait_for(lk, 20s, [this] { return released; });
        return false;
      });
    });
    https.server().Get("/app/linux/tervik-setup.deb", [this](const httplib::Request&, httplib::Response& res) {
      ++installerHits;
      std::unique_lock lk(mu);
      res.status = installerStatus;
      if (!stall) {
        res.set_content(installer, "application/vnd.debian.binary-package");
        return;
      }
      std::string body = installer;
      res.set_chunked_content_provider("application/octet-stream", [this, body](size_t, httplib::DataSink& sink) {
        sink.write(body.data(), std::min<size_t>(body.size(), 1000));
        std::unique_lock lk(mu);
        cv.wait_for(lk, 20s, [this] { return released; });
        return false;
      });
    });
    https.start();
  }
  ~MakerServer() {
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
    https.stop();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(https.port()); }
  std::string installerURL() const { return "https://" + host() + "/app/linux/tervik-setup.deb"; }
  void setManifest(const core::Manifest& m, int status = 200) {
    std::lock_guard lk(mu);
    manifest = core::Dump(core::ToJson(m));
    manifestStatus = status;
  }
  void setRawManifest(std::string body, int status = 200, bool stalls = false) {
    std::lock_guard lk(mu);
    manifest = std::move(body);
    manifestStatus = status;
    manifestStalls = stalls;
  }
  void setInstaller(std::string body, int status = 200, bool stalls = false) {
    std::lock_guard lk(mu);
    installer = std::move(body);
    installerStatus = status;
    stall = stalls;
  }
};

std::string versionNewer() {
  auto p = core::parts(version());
  return "v" + std::to_string((p.empty() ? 0 : p[0]) + 1) + ".0";
}

std::string installerBytes(size_t n = 20000) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + 7) & 0xff);
  return s;
}

// A daemon that trusts the keys and talks to the server, with a scheduler that records.
struct Fixture {
  Keys keys;
  MakerServer server;
  DaemonEnv env;
  std::mutex runMu;
  std::vector<std::vector<std::string>> ran;
  std::vector<std::vector<std::string>> asked;
  bool unitActive = false;
  ToolRun answer{{}, 0, ""};  // what the recording scheduler gives back: started, exit 0
  std::unique_ptr<Daemon> d;

  Fixture() {
    env.maker.host = server.host();
    env.maker.updateKey = keys.base64();
    env.maker.run = [this](const std::vector<std::string>& argv) {
      std::lock_guard lk(runMu);
      // Whether an earlier installation's unit still runs: systemctl's 0 for active, 3 for not.
      if (!argv.empty() && argv[0] == "systemctl") {
        asked.push_back(argv);
        return ToolRun{{}, unitActive ? 0 : 3, ""};
      }
      ran.push_back(argv);
      return answer;
    };
  }
  Daemon& daemon() {
    if (!d) d = env.make();
    return *d;
  }
  DaemonPeer peer() { return DaemonPeer(daemon()); }

  core::Manifest manifest(const std::string& ver, const std::string& body) {
    core::Manifest m;
    m.Version = ver;
    m.URL = server.installerURL();
    m.SHA256 = core::Sha256Hex(body);
    m.Notes = "Исправлено переподключение";
    keys.sign(m);
    return m;
  }
  // A newer version on offer with its installer served.
  core::Manifest offer(const std::string& body = installerBytes()) {
    core::Manifest m = manifest(versionNewer(), body);
    server.setManifest(m);
    server.setInstaller(body);
    return m;
  }
  size_t scheduled() {
    std::lock_guard lk(runMu);
    return ran.size();
  }
  std::string installerPath() { return env.store.path(std::string("update/") + core::kInstallerName); }
  std::string markerPath() { return env.store.path("update/resume"); }
};

TEST(UpdateCheck, BuildWithoutKeyHasUpdatesOff) {
  MakerServer server;
  DaemonEnv env;
  env.maker.host = server.host();
  auto d = env.make();
  ipc::Request req;
  req.Op = "update_check";
  ipc::Response r = d->Handle(req);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "в этой сборке обновления выключены");
  // The daily check does nothing either: not even the manifest is asked for.
  EXPECT_EQ(DaemonPeer(*d).checkUpdate(true).text(), "в этой сборке обновления выключены");
  EXPECT_EQ(server.manifestHits, 0);
}

TEST(UpdateCheck, TransportErrorReachesTheWindowRedacted) {
  Keys keys;
  DaemonEnv env;
  env.maker.updateKey = keys.base64();  // the host stays the closed loopback port
  auto d = env.make();
  core::Manifest earlier;
  earlier.Version = "9.9";
  DaemonPeer(*d).setOffered(earlier);
  ipc::Request req;
  req.Op = "update_check";
  ipc::Response r = d->Handle(req);
  EXPECT_FALSE(r.OK);
  EXPECT_FALSE(r.Error.empty());
  EXPECT_THAT(r.Error, Not(HasSubstr("https://127.0.0.1:9")));
  // A failed check keeps what was on offer.
  ASSERT_TRUE(r.Status.has_value());
  ASSERT_TRUE(r.Status->Update.has_value());
  EXPECT_EQ(r.Status->Update->Version, "9.9");
}

TEST(UpdateCheck, ManifestsOfferKeepOrClear) {
  Keys other;
  const std::string body = installerBytes();
  struct Case {
    std::string name;
    std::function<void(Fixture&, core::Manifest&)> edit;  // then the server serves it
    std::string err;                                       // "" for success
    enum { Offered, Cleared, Kept } after;
  } cases[] = {
      {"newer", [](Fixture&, core::Manifest&) {}, "", Case::Offered},
      {"newer, upper-case sum",
       [](Fixture& f, core::Manifest& m) {
         for (char& c : m.SHA256) c = char(std::toupper(static_cast<unsigned char>(c)));
         f.keys.sign(m);
       },
       "", Case::Offered},
      {"same version",
       [](Fixture& f, core::Manifest& m) {
         m.Version = version();
         f.keys.sign(m);
       },
       "", Case::Cleared},
      {"older version",
       [](Fixture& f, core::Manifest& m) {
         m.Version = "0.0.0";
         f.keys.sign(m);
       },
       "", Case::Cleared},
      {"signed by another key", [&](Fixture&, core::Manifest& m) { other.sign(m); },
       "подпись обновления не сошлась", Case::Kept},
      {"signature of other text",
       [](Fixture&, core::Manifest& m) { m.Notes = "подменённые заметки"; },
       "подпись обновления не сошлась", Case::Kept},
      {"installer on another host",
       [](Fixture& f, core::Manifest& m) {
         m.URL = "https://evil.example/app/linux/tervik-setup.deb";
         f.keys.sign(m);
       },
       "не с сайта", Case::Kept},
      {"installer outside /app/",
       [](Fixture& f, core::Manifest& m) {
         m.URL = "https://" + f.server.host() + "/files/tervik-setup.deb";
         f.keys.sign(m);
       },
       "не с сайта", Case::Kept},
      {"sum of 63 digits",
       [](Fixture& f, core::Manifest& m) {
         m.SHA256.pop_back();
         f.keys.sign(m);
       },
       "не с сайта", Case::Kept},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    core::Manifest earlier = f.manifest("0.0.1", body);
    f.peer().setOffered(earlier);
    core::Manifest m = f.manifest(versionNewer(), body);
    c.edit(f, m);
    f.server.setManifest(m);
    net::Error e = f.peer().checkUpdate(false);
    if (c.err.empty()) {
      EXPECT_TRUE(e.ok()) << e.text();
    } else {
      EXPECT_THAT(e.text(), HasSubstr(c.err));
    }
    auto now = f.peer().offered();
    switch (c.after) {
      case Case::Offered:
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(*now, m);
        break;
      case Case::Cleared:
        EXPECT_FALSE(now.has_value());
        break;
      case Case::Kept:
        EXPECT_EQ(now, std::optional<core::Manifest>(earlier));
        break;
    }
    // A check never downloads or installs.
    EXPECT_EQ(f.server.installerHits, 0);
    EXPECT_EQ(f.scheduled(), 0u);
  }
}

TEST(UpdateCheck, BadAnswersAreErrorsAndKeepTheOffer) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string err;
    bool stalls = false;
  } cases[] = {
      {"404", "{}", 404, "сервер обновлений ответил 404"},
      {"not JSON", "<html>нет</html>", 200, "манифест обновления не читается"},
      {"wrong types", R"({"version":1,"url":[],"sha256":{},"sig":true})", 200,
       "манифест обновления не читается"},
      {"huge", "{\"notes\":\"" + std::string(200000, 'x') + "\"}", 200, "манифест обновления не читается"},
      {"deep", std::string(5000, '[') + std::string(5000, ']'), 200, "манифест обновления не читается"},
      // The first bytes, then nothing: the check's own limit ends it.
      {"stalls", R"({"version":"99.0","url":"https://x/app/a"})", 200, "", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.env.timings.manifest = 500ms;
    core::Manifest earlier = f.manifest("0.0.1", "x");
    f.peer().setOffered(earlier);
    f.server.setRawManifest(c.body, c.status, c.stalls);
    net::Error e = f.peer().checkUpdate(false);
    EXPECT_FALSE(e.ok());
    if (!c.err.empty()) {
      EXPECT_THAT(e.text(), HasSubstr(c.err));
    }
    EXPECT_EQ(f.peer().offered(), std::optional<core::Manifest>(earlier));
    EXPECT_EQ(f.server.installerHits, 0);
  }
}

TEST(UpdateCheck, AsksWithTheUserAgentAndShowsTheOfferInTheStatus) {
  Fixture f;
  core::Manifest m = f.offer();
  ipc::Request req;
  req.Op = "update_check";
  ipc::Response r = f.daemon().Handle(req);
  ASSERT_TRUE(r.OK) << r.Error;
  ASSERT_TRUE(r.Status->Update.has_value());
  EXPECT_EQ(r.Status->Update->Version, m.Version);
  EXPECT_EQ(r.Status->Update->Notes, m.Notes);
  {
    std::lock_guard lk(f.server.mu);
    EXPECT_EQ(f.server.userAgent, core::UserAgent());
  }
  EXPECT_THAT(f.env.logText(), HasSubstr("есть обновление " + m.Version));
  EXPECT_EQ(f.server.installerHits, 0);
}

TEST(UpdateCheck, AutomaticCheckInstallsOnlyWithAutoUpdate) {
  for (bool autoUpdate : {false, true}) {
    SCOPED_TRACE(autoUpdate);
    Fixture f;
    f.offer();
    f.peer().setAutoUpdate(autoUpdate);
    net::Error e = f.peer().checkUpdate(true);
    EXPECT_TRUE(e.ok()) << e.text();
    EXPECT_TRUE(f.peer().offered().has_value());
    EXPECT_EQ(f.server.installerHits, autoUpdate ? 1 : 0);
    EXPECT_EQ(f.scheduled(), autoUpdate ? 1u : 0u);
  }
}

TEST(UpdateApply, InstallsThroughATransientUnitAndMarksResumeOnlyWhenWanted) {
  for (bool wanted : {false, true}) {
    SCOPED_TRACE(wanted);
    Fixture f;
    const std::string body = installerBytes(100000);
    core::Manifest m = f.offer(body);
    ASSERT_TRUE(f.peer().checkUpdate(false).ok());
    f.peer().setWant(wanted);
    // An earlier attempt's leftovers, a stale marker among them, go with the folder.
    fs::create_directories(f.env.store.path("update"));
    std::ofstream(f.env.store.path("update/old.deb")) << "old";
    std::ofstream(f.markerPath()).flush();

    ipc::Request req;
    req.Op = "update_apply";
    ipc::Response r = f.daemon().Handle(req);
    ASSERT_TRUE(r.OK) << r.Error;

    ASSERT_EQ(f.scheduled(), 1u);
    EXPECT_THAT(f.ran[0], ElementsAre("systemd-run", "--unit=tervik-update", "--collect", "dpkg", "-i",
                                      f.installerPath()));
    std::ifstream in(f.installerPath(), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, body);
    EXPECT_FALSE(fs::exists(f.env.store.path("update/old.deb")));
    EXPECT_EQ(fs::exists(f.markerPath()), wanted);
    if (wanted) {
      struct stat st {};
      ASSERT_EQ(::stat(f.markerPath().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_size, 0);
    }
    EXPECT_THAT(f.env.logText(), HasSubstr("ставлю обновление " + m.Version));
    std::string queue = f.env.store.Reports();
    EXPECT_THAT(queue, HasSubstr(R"("kind":"update")"));
    EXPECT_THAT(queue, HasSubstr(R"("ok":true)"));
  }
}

TEST(UpdateApply, ResumeMarkerBringsTheTunnelBackAtTheNextStart) {
  Fixture f;
  f.offer();
  ASSERT_TRUE(f.peer().checkUpdate(false).ok());
  f.peer().setWant(true);
  f.peer().saveSession();
  ASSERT_TRUE(f.peer().applyUpdate().ok());
  ASSERT_TRUE(fs::exists(f.markerPath()));
  f.d.reset();

  // The installed package restarts the service; it would not connect by itself.
  core::Settings settings = f.env.store.Settings();
  settings.AutoConnect = false;
  ASSERT_TRUE(f.env.store.SaveSettings(settings).ok());
  core::Profile p;
  p.ID = "a1b2c3d4e5";
  p.Name = "Germany VLESS";
  p.Title = "Germany";
  p.Proto = "VLESS";
  p.Scheme = "vless";
  p.Host = "198.51.100.7";
  p.Port = 443;
  secret sec;
  sec.Sub = "https://127.0.0.1:1/sub";
  sec.Profiles = {p};
  ASSERT_TRUE(f.env.store.SaveSecret(sec).ok());

  auto next = f.env.make();
  std::atomic<int> connects{0};
  DaemonPeer(*next).setConnectSteps([&](const net::Context&) {
    ++connects;
    return net::Error{};
  });
  net::CancelContext ctx = net::Context().WithCancel();
  auto loop = std::async(std::launch::async, [&] { next->Run(ctx); });
  EXPECT_TRUE(net::testing::Eventually([&] { return connects.load() == 1; }));
  ctx.cancel();
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(fs::exists(f.markerPath()));
}

TEST(UpdateApply, BadDownloadsScheduleNothingAndLeaveNoInstaller) {
  const std::string body = installerBytes(5000);
  struct Case {
    std::string name;
    std::string served;
    int status;
    bool stalls;
    size_t cap;
    std::string err;  // "" for any transport error
  } cases[] = {
      {"corrupted", body.substr(0, 4999) + "!", 200, false, core::kMaxInstallerBody,
       "установщик повреждён: не та сумма"},
      {"cut short", body.substr(0, 3000), 200, false, core::kMaxInstallerBody,
       "установщик повреждён: не та сумма"},
      {"404", "нет такого", 404, false, core::kMaxInstallerBody, "установщик не скачался: 404"},
      {"larger than the cap", body, 200, false, 4096, "установщик повреждён: не та сумма"},
      {"stalls", body, 200, true, core::kMaxInstallerBody, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.env.maker.installerCap = c.cap;
    f.env.timings.installer = 500ms;
    f.offer(body);
    f.server.setInstaller(c.served, c.status, c.stalls);
    ASSERT_TRUE(f.peer().checkUpdate(false).ok());
    f.peer().setWant(true);
    net::Error e = f.peer().applyUpdate();
    ASSERT_FALSE(e.ok());
    if (!c.err.empty()) EXPECT_EQ(e.text(), c.err);
    EXPECT_EQ(f.scheduled(), 0u);
    EXPECT_FALSE(fs::exists(f.installerPath()));
    EXPECT_FALSE(fs::exists(f.markerPath()));
    // The offer stays for another try.
    EXPECT_TRUE(f.peer().offered().has_value());
  }
}

TEST(UpdateApply, NothingOnOffer) {
  Fixture f;
  EXPECT_EQ(f.peer().applyUpdate().text(), "обновлений нет");
  EXPECT_EQ(f.server.installerHits, 0);
}

TEST(UpdateApply, SchedulerFailureIsReportedRedacted) {
  Fixture f;
  f.offer();
  ASSERT_TRUE(f.peer().checkUpdate(false).ok());
  f.answer.code = 1;
  f.answer.output = "  Failed to start transient service unit: see https://logs.example/u/0f8b3c1e-2d4a-4b6c-9e8f-1a2b3c4d5e6f\n";
  ipc::Request req;
  req.Op = "update_apply";
  ipc::Response r = f.daemon().Handle(req);
  EXPECT_FALSE(r.OK);
  EXPECT_THAT(r.Error, HasSubstr("обновление не запланировалось: Failed to start transient service unit"));
  EXPECT_THAT(r.Error, Not(HasSubstr("0f8b3c1e")));
  std::string queue = f.env.store.Reports();
  EXPECT_THAT(queue, HasSubstr(R"("kind":"update")"));
  EXPECT_THAT(queue, HasSubstr(R"("ok":false)"));
  EXPECT_THAT(queue, HasSubstr("обновление не запланировалось"));
  EXPECT_THAT(queue, Not(HasSubstr("0f8b3c1e")));

  // A scheduler that cannot start at all is the same failure.
  f.answer = ToolRun{net::Error::New("systemd-run: нет такого файла"), -1, ""};
  EXPECT_EQ(f.peer().applyUpdate().text(), "обновление не запланировалось: systemd-run: нет такого файла");
}

TEST(UpdateApply, TwoInstallationsNeverRunAtOnce) {
  Fixture f;
  const std::string body = installerBytes();
  f.offer(body);
  f.server.setInstaller(body, 200, true);
  ASSERT_TRUE(f.peer().checkUpdate(false).ok());
  auto first = std::async(std::launch::async, [&] { return f.peer().applyUpdate(); });
  ASSERT_TRUE(net::testing::Eventually([&] { return f.server.installerHits.load() == 1; }));
  EXPECT_EQ(f.peer().applyUpdate().text(), "обновление уже ставится");
  {
    std::lock_guard lk(f.server.mu);
    f.server.released = true;
  }
  f.server.cv.notify_all();
  EXPECT_FALSE(first.get().ok());  // the stalled body ended early: its sum cannot match
  EXPECT_EQ(f.server.installerHits, 1);
  // Once it has ended, the next one runs.
  f.server.setInstaller(body);
  EXPECT_TRUE(f.peer().applyUpdate().ok());
  EXPECT_EQ(f.scheduled(), 1u);
}

// The real thing: this build's own package, a newer one made from it, served by the maker server;
// the daemon checks, downloads and schedules, and the dpkg run it scheduled installs the newer
// package over the older one in a throwaway root. The maintainer scripts run chrootless there with
// DPKG_ROOT set; a systemctl stand-in first on PATH records every call and passes on only those
// confined to that root, so the host's systemd is never asked.

Ran runTool(const std::vector<std::string>& argv) { return RealSystem().run(argv, true); }

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void writeAll(const std::string& path, const std::string& data, fs::perms mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(path, mode);
}

// The same number of characters and a newer version: the first digit below 9 goes up by one.
std::string raisedVersion(const std::string& v) {
  std::string out = v;
  for (char& c : out) {
    if (c >= '0' && c < '9') {
      ++c;
      return out;
    }
  }
  return "";
}

size_t replaceAll(std::string& s, const std::string& from, const std::string& to) {
  size_t n = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
    ++n;
  }
  return n;
}

std::string md5Of(const std::string& path) {
  Ran r = runTool({"md5sum", path});
  return r.code == 0 ? r.out.substr(0, 32) : "";
}

struct ThrowawayRoot {
  net::testing::TempDir dir;
  std::string root = dir.file("root");
  std::string admin = root + "/var/lib/dpkg";
  std::string calls = dir.file("systemctl.calls");
  std::string bin = dir.file("bin");

  ThrowawayRoot() {
    fs::create_directories(admin + "/updates");
    fs::create_directories(admin + "/info");
    writeAll(admin + "/status", "", fs::perms(0644));
    fs::create_directories(bin);
    // Every call is recorded; only one confined to the throwaway root reaches the real tool,
    // which then edits links inside that tree and nothing else.
    std::string standIn = "#!/bin/sh\n"
                          "printf '%s\\n' \"$*\" >> '" + calls + "'\n"
                          "[ \"$1\" = '--root=" + root + "' ] || exit 1\n"
                          "for real in /usr/bin/systemctl /bin/systemctl; do\n"
                          "  [ -x \"$real\" ] && exec \"$real\" \"$@\"\n"
                          "done\n"
                          "exit 0\n";
    writeAll(bin + "/systemctl", standIn, fs::perms(0755));
  }

  // Runs argv in a mount namespace of its own in which everything but this directory is
  // read-only, so a maintainer script that forgot DPKG_ROOT fails instead of changing the host.
  Ran confined(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                     R"(mount --bind "$1" "$1" && mount -o remount,bind,ro / && shift && exec "$@")",
                                     "sh", dir.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv);
  }
  // Whether confined() can be had here, and the host really is read-only inside it.
  bool canConfine() const {
    const std::string probe = "/tervik-confined-probe-" + std::to_string(::getpid());
    bool ok = confined({"true"}).code == 0 && confined({"touch", probe}).code != 0;
    if (fs::exists(probe)) {
      fs::remove(probe);
      ok = false;
    }
    return ok;
  }
  Ran dpkg(const std::vector<std::string>& args) const {
    const char* path = std::getenv("PATH");
    std::vector<std::string> argv = {"env", "PATH=" + bin + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"),
                                     "TMPDIR=" + dir.path(),
                                     "dpkg", "--root=" + root, "--admindir=" + admin, "--log=/dev/null",
                                     // Scripts run on the host with DPKG_ROOT set; the root has no shell.
                                     "--force-script-chrootless",
                                     // The libraries it depends on are the host's, not the root's.
                                     "--force-depends"};
    argv.insert(argv.end(), args.begin(), args.end());
    return confined(argv);
  }
  // "<version> <status>" of the package tervik in the root, "" when dpkg knows none.
  std::string installed() const {
    Ran r = runTool({"dpkg-query", "--admindir=" + admin, "-W", "-f=${Version} ${db:Status-Status}", "tervik"});
    return r.code == 0 ? r.out : "";
  }
  std::vector<std::string> systemctlCalls() const {
    std::vector<std::string> lines;
    std::ifstream in(calls);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

TEST(UpdatePackage, DownloadedPackageUpgradesTheOlderOneAndPurgesCleanlyInAThrowawayRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg installs as root only";
  const char* bin = std::getenv("TERVIK_TEST_BIN");
  if (!bin || !fs::exists(std::string(bin) + "/CPackConfig.cmake")) GTEST_SKIP() << "no CPack configuration in the build";
  for (const char* tool : {"cpack", "dpkg", "dpkg-deb", "dpkg-query", "md5sum", "unshare"}) {
    if (!runTool({tool, "--version"}).error.ok()) GTEST_SKIP() << tool << " is not installed";
  }
  net::testing::TempDir work;

  // The older package: this build's, as `--target package` makes it.
  // CPack's install step rewrites the build's install_manifest.txt, as `--target package` does;
  // it is put back as it was.
  const std::string manifestList = std::string(bin) + "/install_manifest.txt";
  const bool hadList = fs::exists(manifestList);
  const std::string list = hadList ? readAll(manifestList) : "";
  Ran made = runTool({"cpack", "--config", std::string(bin) + "/CPackConfig.cmake", "-B", work.file("cpack")});
  if (hadList) {
    writeAll(manifestList, list, fs::perms(0644));
  } else {
    fs::remove(manifestList);
  }
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  const std::string older = work.file("cpack/tervik-setup.deb");
  ASSERT_TRUE(fs::exists(older)) << made.out;

  // The newer one: the same package with a raised version, in its control file and in the
  // program's built-in marker, so the installed program really changes.
  const std::string newVersion = raisedVersion(version());
  ASSERT_FALSE(newVersion.empty());
  ASSERT_TRUE(core::Newer(newVersion, version()));
  const std::string tree = work.file("tree");
  Ran r = runTool({"dpkg-deb", "-R", older, tree});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string control = readAll(tree + "/DEBIAN/control");
  ASSERT_EQ(replaceAll(control, "\nVersion: " + version() + "\n", "\nVersion: " + newVersion + "\n"), 1u);
  writeAll(tree + "/DEBIAN/control", control, fs::perms(0644));
  const std::string program = "usr/lib/tervik/tervik-service";
  const std::string oldMarker = std::string("tervik-version=") + version() + '\0';
  const std::string newMarker = std::string("tervik-version=") + newVersion + '\0';
  std::string exe = readAll(tree + "/" + program);
  const std::string oldSum = md5Of(tree + "/" + program);
  ASSERT_GE(replaceAll(exe, oldMarker, newMarker), 1u);
  writeAll(tree + "/" + program, exe, fs::perms(0755));
  if (fs::exists(tree + "/DEBIAN/md5sums")) {
    std::string sums = readAll(tree + "/DEBIAN/md5sums");
    ASSERT_EQ(replaceAll(sums, oldSum + "  " + program, md5Of(tree + "/" + program) + "  " + program), 1u);
    writeAll(tree + "/DEBIAN/md5sums", sums, fs::perms(0644));
  }
  const std::string newer = work.file("newer.deb");
  r = runTool({"dpkg-deb", "--root-owner-group", "-b", tree, newer});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  fs::remove_all(tree);

  ThrowawayRoot t;
  if (!t.canConfine()) GTEST_SKIP() << "no private read-only view of the host for dpkg (unshare --mount)";
  r = t.dpkg({"-i", older});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(t.installed(), version() + " installed");
  const std::string installedProgram = t.root + "/" + program;
  EXPECT_NE(readAll(installedProgram).find(oldMarker), std::string::npos);
  const std::string wants = t.root + "/etc/systemd/system/multi-user.target.wants/tervik.service";
  const bool realSystemctl = fs::exists("/usr/bin/systemctl") || fs::exists("/bin/systemctl");
  // Offline, systemctl enables the unit inside the root for that system's next boot.
  if (realSystemctl) {
    EXPECT_TRUE(fs::is_symlink(wants));
  }

  // The daemon finds the newer package, downloads it and schedules its installation.
  Fixture f;
  const std::string served = readAll(newer);
  core::Manifest m = f.manifest(newVersion, served);
  m.URL = f.server.installerURL();
  f.keys.sign(m);
  f.server.setManifest(m);
  f.server.setInstaller(served);
  ipc::Request req;
  req.Op = "update_check";
  ipc::Response resp = f.daemon().Handle(req);
  ASSERT_TRUE(resp.OK) << resp.Error;
  req.Op = "update_apply";
  resp = f.daemon().Handle(req);
  ASSERT_TRUE(resp.OK) << resp.Error;
  ASSERT_EQ(f.scheduled(), 1u);
  const std::vector<std::string> argv = f.ran[0];
  ASSERT_THAT(argv, ElementsAre("systemd-run", "--unit=tervik-update", "--collect", "dpkg", "-i", f.installerPath()));
  EXPECT_EQ(readAll(f.installerPath()), served);

  // What the transient unit would run, pointed at the throwaway root.
  r = t.dpkg(std::vector<std::string>(argv.begin() + 4, argv.end()));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(t.installed(), newVersion + " installed");
  std::string now = readAll(installedProgram);
  EXPECT_NE(now.find(newMarker), std::string::npos);
  EXPECT_EQ(now.find(oldMarker), std::string::npos);
  if (realSystemctl) {
    EXPECT_TRUE(fs::is_symlink(wants));
  }

  // What a running service would have left, then the purge.
  fs::create_directories(t.root + "/var/lib/tervik/logs");
  writeAll(t.root + "/var/lib/tervik/settings.json", "{}", fs::perms(0600));
  writeAll(t.root + "/var/lib/tervik/logs/service.log", "x\n", fs::perms(0600));
  fs::create_directories(t.root + "/etc/tervik");
  fs::create_directories(t.root + "/etc/systemd/system");
  writeAll(t.root + "/etc/tervik/machine.key", std::string(32, 'k'), fs::perms(0600));
  writeAll(t.root + "/etc/systemd/system/tervik.service", "[Unit]\n", fs::perms(0644));
  r = t.dpkg({"--purge", "tervik"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(t.installed(), "");
  // Nothing is left but dpkg's own records and empty folders (on a real system systemd's).
  std::vector<std::string> left;
  for (auto it = fs::recursive_directory_iterator(t.root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), t.root).string();
    bool dpkgOwn = rel.rfind("var/lib/dpkg/", 0) == 0 && rel.find("tervik") == std::string::npos;
    if (dpkgOwn) continue;
    if (it->is_directory() && !it->is_symlink() && rel.find("tervik") == std::string::npos) continue;
    left.push_back(rel);
  }
  EXPECT_THAT(left, ::testing::IsEmpty());

  // The scripts asked systemctl only about the root, never the running system.
  auto calls = t.systemctlCalls();
  EXPECT_FALSE(calls.empty());
  for (const auto& c : calls) EXPECT_EQ(c.rfind("--root=" + t.root + " ", 0), 0u) << c;
  EXPECT_THAT(calls, ::testing::Contains(HasSubstr("enable tervik.service")));
  EXPECT_THAT(calls, ::testing::Contains(HasSubstr("disable tervik.service")));
}

TEST(UpdateApply, NoNewAttemptWhileTheScheduledInstallationRuns) {
  Fixture f;
  const std::string body = installerBytes();
  f.offer(body);
  ASSERT_TRUE(f.peer().checkUpdate(false).ok());
  ASSERT_TRUE(f.peer().applyUpdate().ok());
  ASSERT_EQ(f.scheduled(), 1u);
  struct stat before {};
  ASSERT_EQ(::stat(f.installerPath().c_str(), &before), 0);

  // dpkg in the unit may still be reading the package: a second ask (a double click, the daily
  // check) must neither replace the file under it nor schedule another unit.
  {
    std::lock_guard lk(f.runMu);
    f.unitActive = true;
  }
  EXPECT_EQ(f.peer().applyUpdate().text(), "обновление уже ставится");
  EXPECT_EQ(f.server.installerHits, 1);
  EXPECT_EQ(f.scheduled(), 1u);
  struct stat after {};
  ASSERT_EQ(::stat(f.installerPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(readAll(f.installerPath()), body);
  {
    std::lock_guard lk(f.runMu);
    ASSERT_FALSE(f.asked.empty());
    EXPECT_THAT(f.asked.back(), ElementsAre("systemctl", "is-active", "--quiet", "tervik-update.service"));
    // Once the unit is gone (--collect unloads it), another attempt runs.
    f.unitActive = false;
  }
  EXPECT_TRUE(f.peer().applyUpdate().ok());
  EXPECT_EQ(f.scheduled(), 2u);
}

}  // namespace
}  // namespace tervik::service
