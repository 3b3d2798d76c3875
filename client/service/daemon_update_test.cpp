/*
 * Tests the daemon's update check and update installation against a loopback HTTPS server. A
 * typical test puts a signed manifest and an installer on the server, runs checkUpdate to turn the
 * manifest into an offer, then applyUpdate to download, verify and schedule it. Calls go either
 * straight through the peer or as an ipc::Request through Handle, which also shows what the window
 * gets. Results are judged by the error text, the offer held by the daemon, the server's hit
 * counters, the recorded commands and the files in the store. applyUpdate needs an offer first, so
 * the installation tests check before they apply.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/service/daemon_update_testutil.h"

namespace tervik::service {
namespace {

using namespace updatetest;

TEST(UpdateCheck, BuildWithoutKeyHasUpdatesOff) {
  MakerServer server;
  DaemonEnv env;
  // Only the host is set and no key. The server is reachable, so zero manifest hits prove that the
  // refusal comes before any request.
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
  // The offer is planted directly because no check can succeed here; without it there would be
  // nothing to see kept.
  DaemonPeer(*d).setOffered(earlier);
  ipc::Request req;
  req.Op = "update_check";
  ipc::Response r = d->Handle(req);
  EXPECT_FALSE(r.OK);
  EXPECT_FALSE(r.Error.empty());
  // The address that failed must not reach the window. The rest of the wording comes from the
  // transport, so only its presence is checked.
  EXPECT_THAT(r.Error, Not(HasSubstr("https://127.0.0.1:9")));
  // A failed check keeps what was on offer.
  ASSERT_TRUE(r.Status.has_value());
  ASSERT_TRUE(r.Status->Update.has_value());
  EXPECT_EQ(r.Status->Update->Version, "9.9");
}

TEST(UpdateCheck, ManifestsOfferKeepOrClear) {
  // A key pair the daemon is not given: its signatures are well formed but must not verify against
  // the key of the fixture.
  Keys other;
  const std::string body = installerBytes();
  struct Case {
    std::string name;
    std::function<void(Fixture&, core::Manifest&)> edit;  // then the server serves it
    std::string err;                                      // "" for success
    // Offered means the new manifest replaces the earlier one, Cleared that a valid manifest which
    // is not newer removes it, Kept that a rejected manifest leaves it alone.
    enum { Offered, Cleared, Kept } after;
  } cases[] = {
      {"newer", [](Fixture&, core::Manifest&) {}, "", Case::Offered},
      {"newer, upper-case sum",
       [](Fixture& f, core::Manifest& m) {
         // The sum is hex, so letter case must not matter. The cast is needed because toupper is
         // undefined for negative char values.
         for (char& c : m.SHA256) c = char(std::toupper(static_cast<unsigned char>(c)));
         f.keys.sign(m);
       },
       "", Case::Offered},
      {"same version",
       [](Fixture& f, core::Manifest& m) {
         // An equal version is not an update. The manifest is still valid, so it withdraws the
         // earlier offer instead of giving an error.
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
      {"signed by another key", [&](Fixture&, core::Manifest& m) { other.sign(m); }, "подпись обновления не сошлась",
       Case::Kept},
      {"signature of other text", [](Fixture&, core::Manifest& m) { m.Notes = "подменённые заметки"; },
       "подпись обновления не сошлась", Case::Kept},
      {"installer on another host",
       [](Fixture& f, core::Manifest& m) {
         // The path is the usual one and the manifest is signed again, so the host alone can cause
         // the refusal.
         m.URL = "https://evil.example/app/linux/tervik-setup.deb";
         f.keys.sign(m);
       },
       "не с сайта", Case::Kept},
      {"installer outside /app/",
       [](Fixture& f, core::Manifest& m) {
         // The reverse of the case above: the right host, but a path outside the installers'
         // folder.
         m.URL = "https://" + f.server.host() + "/files/tervik-setup.deb";
         f.keys.sign(m);
       },
       "не с сайта", Case::Kept},
      {"sum of 63 digits",
       [](Fixture& f, core::Manifest& m) {
         // A SHA-256 sum has 64 hex digits; dropping one leaves 63, and a valid signature must not
         // make up for that.
         m.SHA256.pop_back();
         f.keys.sign(m);
       },
       "не с сайта", Case::Kept},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The earlier offer is 0.0.1 and the served one is versionNewer(), so the comparisons below
    // can tell a kept offer from a replaced one.
    core::Manifest earlier = f.manifest("0.0.1", body);
    f.peer().setOffered(earlier);
    core::Manifest m = f.manifest(versionNewer(), body);
    // The edit runs on a manifest that is already signed. Cases that should pass the signature
    // check sign again themselves; the altered notes deliberately do not.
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
        // Comparing whole optionals makes a lost offer a plain failure instead of a dereference of
        // an empty value.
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
      {"wrong types", R"({"version":1,"url":[],"sha256":{},"sig":true})", 200, "манифест обновления не читается"},
      {"huge", "{\"notes\":\"" + std::string(200000, 'x') + "\"}", 200, "манифест обновления не читается"},
      {"deep", std::string(5000, '[') + std::string(5000, ']'), 200, "манифест обновления не читается"},
      // The first bytes, then nothing: the check's own limit ends it.
      {"stalls", R"({"version":"99.0","url":"https://x/app/a"})", 200, "", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The stalled answer is held by the server for up to 20 s, so this short limit is what ends
    // the check, and it keeps the test quick.
    f.env.timings.manifest = 500ms;
    core::Manifest earlier = f.manifest("0.0.1", "x");
    f.peer().setOffered(earlier);
    f.server.setRawManifest(c.body, c.status, c.stalls);
    net::Error e = f.peer().checkUpdate(false);
    EXPECT_FALSE(e.ok());
    // The stalled case has no fixed text, since its error comes from the transport; there only the
    // failure itself is checked.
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
    // The user agent is a plain string written on a server thread, so it is read under the
    // server's mutex. The hit counters are atomic and need no lock.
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
    // This only fills the server. The daemon learns of the version in checkUpdate below.
    f.offer();
    f.peer().setAutoUpdate(autoUpdate);
    net::Error e = f.peer().checkUpdate(true);
    EXPECT_TRUE(e.ok()) << e.text();
    EXPECT_TRUE(f.peer().offered().has_value());
    // With the setting off, the automatic check stops at the offer: 0 downloads and 0
    // installations. With it on, the same call goes on to 1 of each.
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
    // Whether the tunnel is wanted decides if a resume marker is left for the next start.
    f.peer().setWant(wanted);
    // An earlier attempt's leftovers, a stale marker among them, go with the folder.
    fs::create_directories(f.env.store.path("update"));
    std::ofstream(f.env.store.path("update/old.deb")) << "old";
    // Opening the stream is enough to create an empty marker. In the unwanted round it must
    // disappear, or the next start would connect against the user's wish.
    std::ofstream(f.markerPath()).flush();

    ipc::Request req;
    req.Op = "update_apply";
    ipc::Response r = f.daemon().Handle(req);
    ASSERT_TRUE(r.OK) << r.Error;

    ASSERT_EQ(f.scheduled(), 1u);
    // The platform's commands for the installer, in order (update_command_*_test.cpp has their text).
    EXPECT_EQ(f.ran, UpdateCommands(f.installerPath()));
    std::ifstream in(f.installerPath(), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, body);
    EXPECT_FALSE(fs::exists(f.env.store.path("update/old.deb")));
    EXPECT_EQ(fs::exists(f.markerPath()), wanted);
    if (wanted) {
      EXPECT_TRUE(testing::OwnerOnly(f.markerPath()));
      // The marker carries no content; its existence is the whole message.
      EXPECT_EQ(fs::file_size(f.markerPath()), 0u);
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
  // The first daemon is gone before the store is changed and a second one is made over the same
  // store, as in a real restart.
  f.d.reset();

  // The installed package restarts the service; it would not connect by itself.
  core::Settings settings = f.env.store.Settings();
  // With automatic connection off, the marker is the one reason left for the next daemon to
  // connect.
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
  // The connection steps are replaced by a counter, so no real tunnel is attempted for the made-up
  // profile.
  DaemonPeer(*next).setConnectSteps([&](const net::Context&) {
    ++connects;
    return net::Error{};
  });
  net::CancelContext ctx = net::Context().WithCancel();
  // Run keeps going until its context is cancelled, so it gets its own thread. That thread uses
  // next and ctx by reference; the future is declared after both, so its destructor waits for the
  // thread before they are destroyed.
  auto loop = std::async(std::launch::async, [&] { next->Run(ctx); });
  EXPECT_TRUE(net::testing::Eventually([&] { return connects.load() == 1; }));
  ctx.cancel();
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  // The marker is used up by the start that honours it; otherwise each later restart would connect
  // again.
  EXPECT_FALSE(fs::exists(f.markerPath()));
}

TEST(UpdateApply, BadDownloadsScheduleNothingAndLeaveNoInstaller) {
  const std::string body = installerBytes(5000);
  struct Case {
    std::string name;
    std::string served;
    int status;
    bool stalls;
    // In the row with a cap of 4096 the served body is the correct 5000 bytes, so the cap alone
    // makes it fail, and the error is that of a wrong sum.
    size_t cap;
    std::string err;  // "" for any transport error
  } cases[] = {
      {"corrupted", body.substr(0, 4999) + "!", 200, false, core::kMaxInstallerBody,
       "установщик повреждён: не та сумма"},
      {"cut short", body.substr(0, 3000), 200, false, core::kMaxInstallerBody, "установщик повреждён: не та сумма"},
      {"404", "нет такого", 404, false, core::kMaxInstallerBody, "установщик не скачался: 404"},
      {"larger than the cap", body, 200, false, 4096, "установщик повреждён: не та сумма"},
      {"stalls", body, 200, true, core::kMaxInstallerBody, ""},
  };
  // The corrupted row keeps the length at 5000 and changes one byte: the last is 28 in the pattern
  // ((4999 * 131 + 7) & 0xff) and becomes '!', which is 33. Only the sum can notice.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.env.maker.installerCap = c.cap;
    f.env.timings.installer = 500ms;
    f.offer(body);
    // Replaces the served bytes after offer() has published the sum of the good body, so manifest
    // and download disagree.
    f.server.setInstaller(c.served, c.status, c.stalls);
    ASSERT_TRUE(f.peer().checkUpdate(false).ok());
    // The tunnel is wanted here, so a missing marker below is due to the failure and not to the
    // setting.
    f.peer().setWant(true);
    net::Error e = f.peer().applyUpdate();
    ASSERT_FALSE(e.ok());
    if (!c.err.empty()) {
      EXPECT_EQ(e.text(), c.err);
    }
    EXPECT_EQ(f.scheduled(), 0u);
    EXPECT_FALSE(fs::exists(f.installerPath()));
    EXPECT_FALSE(fs::exists(f.markerPath()));
    // The offer stays for another try.
    EXPECT_TRUE(f.peer().offered().has_value());
  }
}

TEST(UpdateApply, RedirectsMustStayUnderTheMakersInstallers) {
  const std::string body = installerBytes(5000);
  // Another host on this machine with the very installer: only its address is wrong.
  net::testing::HttpsServer elsewhere;
  std::atomic<int> elsewhereHits{0};
  // Serves the bytes whose sum the manifest names, so a followed redirect would pass the sum check
  // and the test would notice.
  elsewhere.server().Get("/app/linux/tervik-setup.deb", [&](const httplib::Request&, httplib::Response& res) {
    ++elsewhereHits;
    res.set_content(body, "application/octet-stream");
  });
  elsewhere.start();
  const std::string away = "https://127.0.0.1:" + std::to_string(elsewhere.port()) + "/app/linux/tervik-setup.deb";
  // In the escaped row %252e%252e decodes once to %2e%2e and twice to two dots. The path starts
  // with /app/ as written, yet must be refused.
  struct Case {
    std::string name;
    std::string location;  // relative to the maker's host when it starts with "/"
    bool installs;
  } cases[] = {
      {"to another host", away, false},
      {"climbing out escaped twice", "/app/%252e%252e/app/linux/tervik-setup.deb", false},
      {"out of /app/", "/files/tervik-setup.deb", false},
      {"inside /app/", "/app/linux/tervik-setup.deb", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Each round has a new server, so the host is put in front of local paths here and not in the
    // table.
    std::string location = c.location.front() == '/' ? "https://" + f.server.host() + c.location : c.location;
    f.server.https.server().Get("/app/linux/away.deb", [location](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(location, 302);
    });
    // This path also serves the matching installer, so a refusal can come only from the redirect's
    // path.
    f.server.https.server().Get("/files/tervik-setup.deb", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
    core::Manifest m = f.manifest(versionNewer(), body);
    // The manifest's own address lies under /app/ and passes the check; the bad address first
    // appears when the download is redirected.
    m.URL = "https://" + f.server.host() + "/app/linux/away.deb";
    f.keys.sign(m);
    f.server.setManifest(m);
    f.server.setInstaller(body);
    ASSERT_TRUE(f.peer().checkUpdate(false).ok());
    // The counter is shared by all rounds, so it is compared with its value before this one.
    int before = elsewhereHits;
    net::Error e = f.peer().applyUpdate();
    if (c.installs) {
      EXPECT_TRUE(e.ok()) << e.text();
      EXPECT_EQ(f.scheduled(), 1u);
      continue;
    }
    ASSERT_FALSE(e.ok());
    EXPECT_THAT(e.text(), HasSubstr("обновление не с сайта " + f.server.host()));
    EXPECT_EQ(f.scheduled(), 0u);
    // The redirect must be refused before it is followed; rejecting the file after fetching it
    // from the other host would not be enough.
    EXPECT_EQ(elsewhereHits, before);
    EXPECT_FALSE(fs::exists(f.installerPath()));
  }
}

TEST(UpdateApply, NothingOnOffer) {
  Fixture f;
  // No check has run, so there is no offer, and the answer comes without a request to the server.
  EXPECT_EQ(f.peer().applyUpdate().text(), "обновлений нет");
  EXPECT_EQ(f.server.installerHits, 0);
}

TEST(UpdateApply, SchedulerFailureIsReportedRedacted) {
  Fixture f;
  f.offer();
  ASSERT_TRUE(f.peer().checkUpdate(false).ok());
  // The scheduler starts but exits with 1, and its output becomes the reason in the error.
  f.answer.code = 1;
  f.answer.output =
      "  Failed to start transient service unit: see https://logs.example/u/0f8b3c1e-2d4a-4b6c-9e8f-1a2b3c4d5e6f\n";
  ipc::Request req;
  req.Op = "update_apply";
  ipc::Response r = f.daemon().Handle(req);
  EXPECT_FALSE(r.OK);
  // The reason follows the prefix directly although the output begins with two spaces, so it has
  // to be trimmed.
  EXPECT_THAT(r.Error, HasSubstr("обновление не запланировалось: Failed to start transient service unit"));
  EXPECT_THAT(r.Error, Not(HasSubstr("0f8b3c1e")));
  std::string queue = f.env.store.Reports();
  EXPECT_THAT(queue, HasSubstr(R"("kind":"update")"));
  EXPECT_THAT(queue, HasSubstr(R"("ok":false)"));
  EXPECT_THAT(queue, HasSubstr("обновление не запланировалось"));
  // The queued report needs the same redaction as the answer to the window.
  EXPECT_THAT(queue, Not(HasSubstr("0f8b3c1e")));

  // A scheduler that cannot start at all is the same failure.
  f.answer = ToolRun{net::Error::New("systemd-run: нет такого файла"), -1, ""};
  // The offer has to outlive the first failure, or this call would answer that there are no
  // updates. With the error set, its text is the reason.
  EXPECT_EQ(f.peer().applyUpdate().text(), "обновление не запланировалось: systemd-run: нет такого файла");
}

TEST(UpdateApply, TwoInstallationsNeverRunAtOnce) {
  Fixture f;
  const std::string body = installerBytes();
  f.offer(body);
  f.server.setInstaller(body, 200, true);
  ASSERT_TRUE(f.peer().checkUpdate(false).ok());
  auto first = std::async(std::launch::async, [&] { return f.peer().applyUpdate(); });
  // Waits until the first installation is inside its download; without this the second call could
  // get in first and the roles would swap.
  ASSERT_TRUE(net::testing::Eventually([&] { return f.server.installerHits.load() == 1; }));
  EXPECT_EQ(f.peer().applyUpdate().text(), "обновление уже ставится");
  {
    std::lock_guard lk(f.server.mu);
    // Set under the mutex the stalled answer waits with, so the wake-up cannot slip between its
    // test of the flag and its sleep.
    f.server.released = true;
  }
  f.server.cv.notify_all();
  EXPECT_FALSE(first.get().ok());  // the stalled body ended early: its sum cannot match
  // Still one hit: the refused call never reached the server.
  EXPECT_EQ(f.server.installerHits, 1);
  // Once it has ended, the next one runs.
  f.server.setInstaller(body);
  EXPECT_TRUE(f.peer().applyUpdate().ok());
  EXPECT_EQ(f.scheduled(), 1u);
}

}  // namespace
}  // namespace tervik::service
