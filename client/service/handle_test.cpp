/*
 * Drives a Daemon through Handle and, where no op reaches, through DaemonPeer, then checks the
 * answer, the store's files, the log, the fake network and the count of pending events. DaemonEnv
 * owns the directory, store and logger, so a second env.make() on the same env acts as a restart
 * and shows what was really saved. Subscriptions and relay lists come from local test servers
 * whose content changes between steps. Tests about concurrency hold one operation at a gate, run
 * another beside it, and then let the first go.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "client/core/json.h"
#include "client/core/subscription.h"
#include "client/ipc/messages.h"
#include "client/net/ip.h"
#include "client/net/testing/poll.h"
#include "client/service/daemon.h"
#include "client/service/daemon_testutil.h"
#include "client/service/version.h"

namespace tervik::service {
namespace {

using namespace std::chrono_literals;
using testing::DaemonEnv;
using testing::DaemonPeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Lines;
using ::testing::Not;
using testing::SampleLinks;
using testing::SubServer;

// Only the op's name is filled in. A test that needs a payload sets Sub, ID or Settings itself,
// and one that wants the refusal of a missing payload sends the request as it is.
ipc::Request op(std::string name) {
  ipc::Request r;
  r.Op = std::move(name);
  return r;
}

void setOn(Daemon& d) { DaemonPeer(d).setOn(); }

std::vector<std::string> ids(const std::vector<ipc::Profile>& ps) {
  std::vector<std::string> out;
  for (auto& p : ps) out.push_back(p.ID);
  return out;
}

// Names are compared whole and by case, so "Status" and "status\n" both miss the table's "status".
// The error quotes the name with its newline escaped, and a refusal still carries the daemon's
// status.
TEST(Handle, UnknownOps) {
  DaemonEnv env;
  auto d = env.make();
  struct Case {
    std::string op, error;
  } cases[] = {
      {"", "неизвестная команда \"\""},
      {"Status", "неизвестная команда \"Status\""},
      {"Статус", "неизвестная команда \"Статус\""},
      {"status\n", "неизвестная команда \"status\\n\""},
      {"drop table", "неизвестная команда \"drop table\""},
  };
  for (const auto& c : cases) {
    ipc::Response r = d->Handle(op(c.op));
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, c.error);
    ASSERT_TRUE(r.Status) << c.op;
    EXPECT_EQ(r.Status->State, "off");
  }
  // An empty object off the socket is a request with an empty op.
  ipc::Response r = d->Handle(ipc::RequestFromJson(core::Json::object()));
  EXPECT_EQ(r.Error, "неизвестная команда \"\"");
}

// The ops the table lists without `work` answer while a connect holds it; the window's polls never
// wait behind a connect.
TEST(Handle, OpsWithoutWorkAnswerWhileAConnectRuns) {
  DaemonEnv env;
  auto d = env.make();
  DaemonPeer peer(*d);
  // Set by the connect steps just before they block at the gate. Waiting for it proves that the
  // connect is really under way before the other ops are sent.
  std::atomic<bool> inside{false};
  std::mutex gate;
  // Taken before the connect starts, so its steps stop at their own lock on the gate until hold is
  // released near the end of the test.
  std::unique_lock hold(gate);
  peer.setConnectSteps([&](const net::Context&) {
    inside = true;
    std::lock_guard wait(gate);
    return net::Error::New("нет сети");
  });
  auto running = std::async(std::launch::async, [&] { return peer.connect(); });
  ASSERT_TRUE(net::testing::Eventually([&] { return inside.load(); }));
  std::vector<std::string> free = DaemonPeer::opsWithoutWork();
  // An answer is required here, not a successful one: with no subscription, refresh is refused,
  // and its refusal carries a status like the rest. The state "connecting" shows that the answer
  // came while the connect was still held.
  for (const char* name : {"status", "profiles", "presets", "settings", "refresh", "check", "diag"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(free, ::testing::Contains(name));
    auto answer = std::async(std::launch::async, [&] { return d->Handle(op(name)); });
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    ipc::Response r = answer.get();
    ASSERT_TRUE(r.Status);
    EXPECT_EQ(r.Status->State, "connecting");
  }
  // These rows carry kWork. They are looked up in the list and not sent, since the gate is still
  // closed.
  for (const char* name : {"connect", "disconnect", "select", "set_settings"}) {
    EXPECT_THAT(free, Not(::testing::Contains(name)));
  }
  // The gate has to open before the result is asked for, or get() would wait for steps that cannot
  // return. They then give their error, which is why the connect ends as not ok.
  hold.unlock();
  EXPECT_FALSE(running.get().ok());
}

TEST(Handle, DisconnectTakesTheTunnelDownAndStoresTheWish) {
  DaemonEnv env;
  auto d = env.make();
  setOn(*d);
  // A bypass route is seeded so that the disconnect has something to take away; the network's
  // record must then show the removal with the same family, prefix and gateway.
  DaemonPeer(*d).setRoutes({{4, "155.133.224.0/19", "10.1.1.1"}});
  ipc::Response r = d->Handle(op("disconnect"));
  ASSERT_TRUE(r.OK);
  EXPECT_EQ(r.Status->State, "off");
  EXPECT_EQ(r.Status->Error, "");
  // status() fills Since only when the daemon holds a time, so a value above 0 shows that the
  // disconnect left one and did not just clear the session.
  EXPECT_GT(r.Status->Since, 0);
  EXPECT_THAT(env.network.Lines(), ::testing::Contains("RemoveBypass 4 155.133.224.0/19 10.1.1.1"));
  EXPECT_FALSE(env.store.Session().Want);
  EXPECT_THAT(env.logText(), HasSubstr("отключён пользователем"));
}

// A zero Since or SubUpdated means that no such time is set, and Current stays empty without a
// running pick. The status op fills in the status alone, so the profiles and settings of the
// answer are empty too.
TEST(Handle, StatusWithoutSubscription) {
  DaemonEnv env;
  auto d = env.make();
  ipc::Response r = d->Handle(op("status"));
  ASSERT_TRUE(r.OK);
  ASSERT_TRUE(r.Status);
  const ipc::Status& s = *r.Status;
  EXPECT_EQ(s.State, "off");
  EXPECT_FALSE(s.HasSub);
  EXPECT_EQ(s.Profiles, 0);
  EXPECT_EQ(s.Selected, "auto");
  EXPECT_EQ(s.Version, version());
  EXPECT_EQ(s.Since, 0);
  EXPECT_EQ(s.SubUpdated, 0);
  EXPECT_FALSE(s.Current);
  EXPECT_TRUE(s.Warnings.empty());
  EXPECT_TRUE(r.Profiles.empty());
  EXPECT_FALSE(r.Settings);
}

// The preset list is compared by its size and first ID. With no settings stored, the daemon
// answers with the core defaults.
TEST(Handle, PresetsAndSettings) {
  DaemonEnv env;
  auto d = env.make();
  ipc::Response r = d->Handle(op("presets"));
  ASSERT_TRUE(r.OK);
  EXPECT_EQ(r.Presets.size(), core::PresetTable().size());
  EXPECT_EQ(r.Presets.front().ID, core::PresetTable().front().ID);
  r = d->Handle(op("settings"));
  ASSERT_TRUE(r.OK);
  ASSERT_TRUE(r.Settings);
  EXPECT_EQ(*r.Settings, core::DefaultSettings());
}

TEST(Handle, SetSettingsNormalisesStoresAndSurvivesRestart) {
  DaemonEnv env;
  auto d = env.make();

  ipc::Request req = op("set_settings");
  ipc::Response r = d->Handle(req);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "пустые настройки");
  ASSERT_TRUE(r.Status);
  // As the window may send it: the key present with null.
  r = d->Handle(ipc::RequestFromJson(core::Json::parse(R"({"op":"set_settings","settings":null})")));
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "пустые настройки");
  // Both refusals come before applySettings is reached, so not even a file with the defaults may
  // appear.
  EXPECT_FALSE(std::filesystem::exists(env.store.path("settings.json")));

  core::Settings s;  // the zero record: normalisation has to repair it
  s.Mode = "only";
  s.Apps = {"Telegram.exe"};
  req.Settings = s;
  r = d->Handle(req);
  ASSERT_TRUE(r.OK) << r.Error;
  ASSERT_TRUE(r.Settings);
  // The expected record goes through the same core::Normalize, so this checks that the daemon
  // applies it, and that the answer, the file and the memory hold one result. What the repair
  // itself does is covered here only by the revision check.
  core::Settings want = s;
  core::Normalize(want);
  EXPECT_EQ(*r.Settings, want);
  EXPECT_EQ(r.Settings->Rev, core::kSettingsRev);
  EXPECT_EQ(env.store.Settings(), want);
  EXPECT_EQ(d->currentSettings(), want);

  // No subscription exists, so this ID matches no profile; applySettings stores it without looking
  // it up. The edit starts from the record in force, which is how the mode set above gets through.
  r = d->Handle([] {
    ipc::Request q = op("select");
    q.ID = "a1b2c3d4e5";
    return q;
  }());
  ASSERT_TRUE(r.OK);
  EXPECT_EQ(r.Status->Selected, "a1b2c3d4e5");
  EXPECT_EQ(r.Settings->Mode, "only");  // select keeps the rest

  auto again = env.make();
  EXPECT_EQ(again->currentSettings().Selected, "a1b2c3d4e5");
  EXPECT_EQ(again->currentSettings().Mode, "only");
}

// applySettings calls connect() only when the state was On and tunnelChanged() finds a difference
// between the old and new records. The last case shows that a reconnect in this setup does not
// come back to "on", so a state that is still "on" in the first two means none was tried.
TEST(Handle, SettingsReconnectOnlyWhenTheTunnelChanges) {
  DaemonEnv env;
  auto d = env.make();
  setOn(*d);

  // Starting from the settings in force leaves AutoConnect as the single difference.
  core::Settings s = d->currentSettings();
  s.AutoConnect = !s.AutoConnect;
  ipc::Request req = op("set_settings");
  req.Settings = s;
  ipc::Response r = d->Handle(req);
  ASSERT_TRUE(r.OK);
  EXPECT_EQ(r.Status->State, "on");  // only a switch: no reconnect

  ipc::Request sel = op("select");
  sel.ID = d->currentSettings().Selected;  // the same profile again
  r = d->Handle(sel);
  EXPECT_EQ(r.Status->State, "on");

  sel.ID = "ffffffffff";
  r = d->Handle(sel);
  ASSERT_TRUE(r.OK);
  EXPECT_NE(r.Status->State, "on");  // the answer comes after the reconnect began and ended
}

TEST(Handle, SettingsThatCannotBeSavedStayInForce) {
  DaemonEnv env;
  auto d = env.make();
  // A directory in the place of the settings file makes the save fail. By then applySettings has
  // already put the new record in memory, so the answer is an error without settings while the new
  // selection stays in force.
  std::filesystem::create_directories(env.store.path("settings.json"));
  ipc::Request req = op("select");
  req.ID = "a1b2c3d4e5";
  ipc::Response r = d->Handle(req);
  EXPECT_FALSE(r.OK);
  EXPECT_FALSE(r.Error.empty());
  EXPECT_FALSE(r.Settings);
  EXPECT_EQ(d->currentSettings().Selected, "a1b2c3d4e5");
}

// Many requests that change persisted records at once: afterwards the daemon's memory, the files
// and a daemon started anew on the same directory all hold the same records. A save that runs
// after its lock was let go, or a "select" that edits a copy read earlier, breaks this now and then.
TEST(Persist, ConcurrentChangesLeaveMemoryFilesAndRestartAgreeing) {
  std::vector<std::string> links = SampleLinks();
  // The two addresses give lists of different length, one link for "/a" and two for "/b", so a
  // mix-up between them also shows in the profile counts compared below.
  net::testing::HttpsServer srv;
  srv.server().Get(
      "/a", [&](const httplib::Request&, httplib::Response& res) { res.set_content(Lines({links[0]}), "text/plain"); });
  srv.server().Get("/b", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(Lines({links[2], links[3]}), "text/plain");
  });
  srv.start();
  // The faults looked for depend on timing, so the mix runs in 40 rounds, each with its own
  // directory and daemon.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    DaemonEnv env;
    auto d = env.make();
    std::vector<std::thread> ts;
    // Ten threads send three requests each, 30 a round. By t % 5, four threads set whole settings
    // records, two select, two connect and disconnect, and two change the subscription, so the
    // saves of all three records overlap.
    for (int t = 0; t < 10; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) {
          ipc::Request req;
          // Unique for each request and ten characters long: thread 7 with i = 2 gives 100072 and
          // so "0000100072". The final selection therefore tells which request won.
          std::string id = "0000" + std::to_string(100000 + t * 10 + i);
          switch (t % 5) {
            case 0:
            case 1: {
              core::Settings s = core::DefaultSettings();
              s.Mode = t % 2 ? "only" : "all";
              s.Apps = {"app" + std::to_string(t) + ".exe"};
              s.Selected = id;
              req.Op = "set_settings";
              req.Settings = s;
              break;
            }
            case 2:
              req.Op = "select";
              req.ID = id;
              break;
            case 3:
              req.Op = i % 2 ? "disconnect" : "connect";
              break;
            case 4:
              req.Op = "set_sub";
              req.Sub = srv.url() + (i % 2 ? "/a" : "/b");
              break;
          }
          // The answer is ignored on purpose: which request wins or fails is open, and only the
          // agreement afterwards counts.
          d->Handle(req);
        }
      });
    }
    // Memory and files may be compared only once no request is left that could change one of them
    // between two reads.
    for (auto& t : ts) t.join();

    DaemonPeer peer(*d);
    // Compared as their JSON, which a failure prints readably.
    std::string mem = core::SettingsJSON(d->currentSettings());
    EXPECT_EQ(core::SettingsJSON(env.store.Settings()), mem);
    auto [stored, err] = env.store.Secret();
    ASSERT_TRUE(err.ok());
    EXPECT_EQ(stored.Sub, peer.subAddress());
    EXPECT_EQ(env.store.Session().Want, peer.want());

    auto again = env.make();
    EXPECT_EQ(core::SettingsJSON(again->currentSettings()), mem) << "a restart comes up with the settings in force";
    EXPECT_EQ(DaemonPeer(*again).subAddress(), peer.subAddress());
    EXPECT_EQ(again->status().Profiles, d->status().Profiles);
    // Stops at the first failing round, which SCOPED_TRACE names, so the later rounds do not bury
    // it.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(Subscription, SetSubStoresSealedProfilesThatSurviveRestart) {
  DaemonEnv env;
  SubServer srv;
  srv.set(Lines(SampleLinks()));
  auto d = env.make();

  ipc::Request req = op("set_sub");
  // Blanks, a tab and a newline surround the address, as a paste may bring them; the last check
  // expects them gone from the stored one.
  req.Sub = "  " + srv.url() + "\t\n";
  ipc::Response r = d->Handle(req);
  ASSERT_TRUE(r.OK) << r.Error;
  // The sample holds a link that does not parse, at index 1. It is left out of the list and does
  // not fail the request.
  ASSERT_EQ(r.Profiles.size(), 3u);
  EXPECT_THAT(r.Groups, ::testing::Contains("Finland HY2"));
  for (const auto& p : r.Profiles) {
    // profiles() gives 0 for a profile that has no entry in the ping cache. The JSON meant for the
    // window must also come without the profile's outbound.
    EXPECT_EQ(p.Ping, 0);
    EXPECT_FALSE(core::ToJson(p).contains("outbound"));
  }
  EXPECT_TRUE(r.Status->HasSub);
  EXPECT_EQ(r.Status->Profiles, 3);
  EXPECT_GT(r.Status->SubUpdated, 0);
  EXPECT_THAT(env.logText(), HasSubstr("подписка добавлена"));

  std::string sealed = env.dir.read("data/subscription.bin");
  // An empty or unread file would pass the search below, which looks in the raw bytes for text
  // that must not appear there in the clear.
  ASSERT_FALSE(sealed.empty());
  for (const char* clear : {testing::kSecretPassword, "198.51.100.7", "0f8b3c1e", "127.0.0.1", "profiles"}) {
    EXPECT_EQ(sealed.find(clear), std::string::npos) << clear;
  }

  // The first daemon is gone before the second is made, so the list can come only from the disk.
  // The IDs are compared in order.
  d.reset();
  auto again = env.make();
  auto [profiles, groups] = again->profiles();
  EXPECT_EQ(ids(profiles), ids(r.Profiles));
  EXPECT_EQ(DaemonPeer(*again).subAddress(), srv.url());  // stored trimmed
}

TEST(Subscription, FailedDownloadIsRedactedAndChangesNothing) {
  DaemonEnv env;
  SubServer srv;
  srv.set("nope", 404);
  auto d = env.make();
  ipc::Request req = op("set_sub");
  // The address carries a token of 32 characters, while the check below looks for its 16-character
  // half, so an error that cut the token short and still showed that half would fail too.
  req.Sub = srv.url() + "?token=0123456789abcdef0123456789abcdef";
  ipc::Response r = d->Handle(req);
  EXPECT_FALSE(r.OK);
  EXPECT_FALSE(r.Error.empty());
  EXPECT_THAT(r.Error, Not(HasSubstr("127.0.0.1")));
  EXPECT_THAT(r.Error, Not(HasSubstr("0123456789abcdef")));
  EXPECT_FALSE(r.Status->HasSub);
  EXPECT_FALSE(std::filesystem::exists(env.store.path("subscription.bin")));

  // The refused address was not kept even in memory: refresh finds none and says so, rather than
  // trying the failed one again.
  r = d->Handle(op("refresh"));
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "нет подписки");
}

// Outside "debug" the service fetches no subscription from this machine: loopback, and its own
// other addresses (refused where they are dialled, before any connection is made).
TEST(Subscription, AddressesOfThisMachineAreRefusedOutsideDebug) {
  SubServer srv;
  srv.set(Lines(SampleLinks()));
  const std::string port = std::to_string(srv.https.port());
  std::vector<std::string> urls = {srv.url(), "https://[::ffff:127.0.0.1]:" + port + "/sub",
                                   "https://127.0.0.2:" + port + "/sub", "https://169.254.169.254:" + port + "/sub"};
  // Adds the machine's first IPv4 address outside loopback, if it has one; otherwise the four
  // above are the whole test. IPv6 addresses are passed over, as they would need brackets in a
  // URL.
  for (const std::string& ip : net::OwnAddresses()) {
    if (ip.find(':') == std::string::npos && !ip.starts_with("127.")) {
      urls.push_back("https://" + ip + ":" + port + "/sub");
      break;
    }
  }
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    DaemonEnv env;
    env.localSubscriptions = false;
    auto d = env.make();
    ipc::Request req = op("set_sub");
    req.Sub = url;
    ipc::Response r = d->Handle(req);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, kLocalSubText);
    EXPECT_FALSE(r.Status->HasSub);
    EXPECT_FALSE(std::filesystem::exists(env.store.path("subscription.bin")));
  }
  // One server stands behind all the rounds, so this count covers every address tried. The fetch
  // that follows brings it to 1, which shows that the server was able to answer.
  EXPECT_EQ(srv.hits, 0);
  // "debug" fetches the same loopback subscription.
  DaemonEnv env;
  auto d = env.make();
  ipc::Request req = op("set_sub");
  req.Sub = srv.url();
  ipc::Response r = d->Handle(req);
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(srv.hits, 1);
}

TEST(Subscription, ControlCharactersInTheAddressAreRefused) {
  DaemonEnv env;
  SubServer srv;
  srv.set(Lines(SampleLinks()));
  auto d = env.make();
  // The first tail needs its length given, because a constructor from a plain C string would stop
  // at the leading NUL and leave nothing to test. In the second, text follows the line break, so
  // trimming the ends of the address cannot remove it.
  for (const std::string& tail : {std::string("\0.evil", 6), std::string("\r\nHost: x"), std::string("\x1b[2J")}) {
    ipc::Request req = op("set_sub");
    req.Sub = srv.url() + tail;
    ipc::Response r = d->Handle(req);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, core::kSubControlText);
    EXPECT_FALSE(r.Status->HasSub);
  }
  EXPECT_EQ(srv.hits, 0);
}

// Latencies stay for the profiles a new list still holds; those of profiles it dropped go with them.
TEST(Subscription, PingsFollowTheProfilesOfTheNewList) {
  DaemonEnv env;
  SubServer srv;
  const std::vector<std::string> all = SampleLinks();
  const std::vector<std::string> links = {all[0], all[2], all[3]};  // the ones that parse
  srv.set(Lines(links));
  auto d = env.make();
  DaemonPeer peer(*d);
  // setSub is called directly because the set_sub op also starts a ping in the background, which
  // could touch the latencies seeded below.
  ASSERT_TRUE((peer.setSub(srv.url(), true)).ok());
  std::vector<std::string> id;
  // The ID comes from parsing the link, so the test works out the same IDs as the daemon without
  // asking it.
  for (const auto& l : links) id.push_back(core::ParseLink(l)->ID);
  ASSERT_EQ(id.size(), 3u);
  peer.setPings({{id[0], 40}, {id[1], -1}, {id[2], 90}}, Clock::now());

  // The middle profile is missing from the new list, so its entry of -1 has to go while 40 and 90
  // stay.
  srv.set(Lines({links[0], links[2]}));
  ASSERT_TRUE((peer.setSub(srv.url(), true)).ok());
  const std::map<std::string, int> kept = {{id[0], 40}, {id[2], 90}};
  EXPECT_EQ(peer.pings(), kept);
  // A refresh that brings the dropped profile back finds it unmeasured.
  srv.set(Lines(links));
  peer.refreshSub();
  EXPECT_EQ(peer.pings(), kept);
}

// Two things ask for a rebuild while the state is On: a list that differs, order included, and an
// address set by the user. Nothing here takes the events out of the queue, so the expected counts
// add up: 0, 1, 2, and 2 again.
TEST(Subscription, RebuildOnlyWhenProfilesChangeWhileOn) {
  DaemonEnv env;
  SubServer srv;
  std::vector<std::string> links = SampleLinks();
  srv.set(Lines(links));
  auto d = env.make();
  DaemonPeer peer(*d);
  ASSERT_TRUE((peer.setSub(srv.url(), true)).ok());
  Time first = peer.subUpdated();
  setOn(*d);

  // The clock moves on, so the refresh stamps a later time.
  ASSERT_TRUE(net::testing::Eventually(
      [&] { return std::chrono::system_clock::now() > first + std::chrono::microseconds(1); }));
  ipc::Response r = d->Handle(op("refresh"));
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_TRUE(r.Profiles.empty());  // the window asks for them separately
  EXPECT_EQ(d->pendingEvents(), 0u) << "same profiles, same order";
  EXPECT_GT(peer.subUpdated(), first);

  // Both links parse, so the daemon gets the same profiles in another order and not a different
  // set.
  std::swap(links[0], links[2]);
  srv.set(Lines(links));
  peer.refreshSub();
  EXPECT_EQ(d->pendingEvents(), 1u) << "a new order rebuilds";

  ipc::Request again = op("set_sub");
  again.Sub = srv.url();
  ASSERT_TRUE(d->Handle(again).OK);
  EXPECT_EQ(d->pendingEvents(), 2u) << "pasting the stored address rebuilds";

  // The list changes order and the address is set by the user, so both causes of a rebuild are
  // present; the state alone can hold it back.
  peer.force(State::Error);
  std::swap(links[0], links[2]);
  srv.set(Lines(links));
  ASSERT_TRUE(d->Handle(again).OK);
  EXPECT_EQ(d->pendingEvents(), 2u) << "not on: the new profiles wait for the next connect";
}

TEST(Subscription, RefreshThatEndsAfterTheUserChangedTheSubscriptionIsDropped) {
  DaemonEnv env;
  std::vector<std::string> links = SampleLinks();
  std::mutex mu;
  std::condition_variable cv;
  bool release = true, oldAsked = false;
  net::testing::HttpsServer srv;
  // The old address answers only when the test lets it, so its refresh ends last.
  srv.server().Get("/old", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lk(mu);
    oldAsked = true;
    cv.notify_all();
    // The wait lets go of mu while it sleeps, so the test can still change the flags. The "/new"
    // handler does not use the lock and can answer while this one is held.
    cv.wait(lk, [&] { return release; });
    res.set_content(Lines({links[0]}), "text/plain");
  });
  srv.server().Get("/new", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(Lines({links[2], links[3]}), "text/plain");
  });
  srv.start();
  auto d = env.make();
  DaemonPeer peer(*d);
  ASSERT_TRUE((peer.setSub(srv.url() + "/old", true)).ok());  // answered at once: not yet held back
  // oldAsked is cleared together with the change of release. Left over from the first download, it
  // would satisfy the wait below before the periodic refresh had sent anything.
  auto setRelease = [&](bool v) {
    std::lock_guard lk(mu);
    release = v;
    oldAsked = false;
    cv.notify_all();
  };
  setRelease(false);

  // The refresh blocks inside the held request, so it needs a thread of its own while the test
  // changes the subscription.
  std::thread periodic([&] { peer.refreshSub(); });
  bool held;
  {
    std::unique_lock lk(mu);
    // Kept in a variable and asserted only after the join: an ASSERT that returned here would
    // destroy a joinable thread, which ends the whole test program.
    held = cv.wait_for(lk, 10s, [&] { return oldAsked; });
  }
  ipc::Request req = op("set_sub");
  req.Sub = srv.url() + "/new";
  bool added = d->Handle(req).OK;
  // Released on every path, so neither the refresh nor the server's stop can hang the test.
  setRelease(true);
  periodic.join();
  ASSERT_TRUE(held) << "the refresh never asked for the old address";
  ASSERT_TRUE(added);

  // "/new" gives two profiles and "/old" one, so a count of 1 would mean that the late refresh had
  // overwritten the user's choice.
  EXPECT_EQ(d->status().Profiles, 2) << "the new subscription stays in force";
  auto [stored, err] = env.store.Secret();
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(stored.Sub, srv.url() + "/new") << "and on disk";
  EXPECT_EQ(stored.Profiles.size(), 2u);
}

TEST(Subscription, PeriodicRefreshWithoutSubscriptionOnlyMovesTheClock) {
  DaemonEnv env;
  auto d = env.make();
  DaemonPeer peer(*d);
  peer.refreshSub();
  // lastSub is set although there was nothing to fetch, and no subscription file appears.
  EXPECT_TRUE(peer.lastSub());
  EXPECT_FALSE(std::filesystem::exists(env.store.path("subscription.bin")));
}

TEST(Subscription, PeriodicRefreshFailureIsLoggedRedacted) {
  DaemonEnv env;
  SubServer srv;
  srv.set(Lines(SampleLinks()));
  auto d = env.make();
  DaemonPeer peer(*d);
  ASSERT_TRUE((peer.setSub(srv.url(), true)).ok());
  // From here the server answers 500. refreshSub has no requester to tell, so the failure shows in
  // the log, and the three profiles taken before stay in force.
  srv.set("", 500);
  peer.refreshSub();
  std::string log = env.logText();
  EXPECT_THAT(log, HasSubstr("подписка не обновилась: "));
  EXPECT_THAT(log, Not(HasSubstr("127.0.0.1:")));
  EXPECT_EQ(d->status().Profiles, 3);
}

struct ValveApi {
  net::testing::HttpServer http;
  std::mutex mu;
  std::vector<std::string> relays;
  int status = 200;

  ValveApi() {
    http.server().Get("/ISteamApps/GetSDRConfig/v1/", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu);
      core::Json relaysJ = core::Json::array();
      for (auto& a : relays) relaysJ.push_back({{"ipv4", a}});
      core::Json body = {{"pops", {{"fra", {{"relays", relaysJ}}}}}};
      res.status = status;
      res.set_content(body.dump(), "application/json");
    });
    http.start();
  }
  void set(std::vector<std::string> r, int st = 200) {
    std::lock_guard lk(mu);
    relays = std::move(r);
    status = st;
  }
};

// The dependencies are put together by hand so that the relay address can point at the local
// server. The store is the env's, so a second daemon finds the cache of the first. The daemon
// keeps pointers to the env's logger and network, so env has to outlive it.
std::unique_ptr<Daemon> withValve(DaemonEnv& env, ValveApi& api) {
  Deps d;
  d.store = env.store;
  d.log = &env.logger;
  d.network = &env.network;
  d.lister = [] { return std::vector<procs::Proc>{}; };
  d.timings = env.timings;
  d.exeDir = env.dir.path();
  d.localSubscriptions = true;
  d.endpoints.steamAPI = api.http.url();
  return std::make_unique<Daemon>(std::move(d));
}

TEST(Relays, DownloadCachesAndRebuildsOnNewNetworks) {
  DaemonEnv env;
  ValveApi api;
  // One address inside a built-in Valve network, one outside every one of them.
  api.set({"155.133.248.36"});
  auto d = withValve(env, api);
  DaemonPeer peer(*d);
  peer.force(State::On);
  peer.setValveDirect(true);
  peer.refreshValve(true);
  // Both games' relays, as downloaded.
  EXPECT_EQ(env.dir.read("data/valve.json"), "[\"155.133.248.36\",\"155.133.248.36\"]");
  EXPECT_EQ(d->pendingEvents(), 0u) << "covered by a built-in network";

  api.set({"155.133.248.36", "203.0.113.7"});
  // The new address lies outside the built-in networks, so the set of networks does grow; the
  // false argument is what keeps the event from being queued.
  peer.refreshValve(false);
  EXPECT_EQ(d->pendingEvents(), 0u) << "the start-up download never rebuilds";
  api.set({"155.133.248.36"});
  peer.refreshValve(true);
  EXPECT_EQ(d->pendingEvents(), 1u) << "one network fewer";

  // The list changes again, this time with a rebuild allowed by the argument, so the switched-off
  // setting is the one thing that stops it. The download is still cached, as the restart below
  // shows.
  peer.setValveDirect(false);
  api.set({"155.133.248.36", "203.0.113.8"});
  peer.refreshValve(true);
  EXPECT_EQ(d->pendingEvents(), 1u) << "Valve not going direct";

  // The cached list comes back at the next start.
  d.reset();
  auto again = withValve(env, api);
  DaemonPeer againPeer(*again);
  // Two equal halves, one for each game, since the server gives both the same list; repeats are
  // kept. relaysAt stays empty because loading the cache does not count as a download.
  EXPECT_THAT(againPeer.relays(), ElementsAre("155.133.248.36", "203.0.113.8", "155.133.248.36", "203.0.113.8"));
  EXPECT_FALSE(againPeer.relaysAt());
}

TEST(Relays, FailedDownloadKeepsTheListAndDamagedCacheIsIgnored) {
  DaemonEnv env;
  ValveApi api;
  // One element that is not a string spoils the whole cache: the good address beside it is not
  // used either.
  env.store.Write("valve.json", "[\"155.133.248.36\", 7]");
  auto d = withValve(env, api);
  DaemonPeer peer(*d);
  EXPECT_TRUE(peer.relays().empty());
  peer.setRelays({"203.0.113.7"});
  api.set({}, 503);
  peer.refreshValve(true);
  EXPECT_THAT(peer.relays(), ElementsAre("203.0.113.7"));
  // The time is set after a failed download too, so it marks the last try and says nothing of its
  // success.
  EXPECT_TRUE(peer.relaysAt());
  EXPECT_THAT(env.logText(), HasSubstr("список Valve не скачался, беру сети Valve из сборки: "));
}

TEST(Status, WarningsAreCachedAndNameOtherTunnelsAndClients) {
  DaemonEnv env;
  env.network.SetForeign({"wg0", "tun7"});
  // Two names come out of five processes: the second spelling of Clash.exe differs only in case
  // and is folded into the first, sing-box counts without a suffix, and bash and the doubled .exe
  // are not reported.
  env.procs = {{"bash", "/usr/bin/bash"},
               {"Clash.exe", ""},
               {"clash.exe", ""},
               {"outline.exe.exe", ""},
               {"sing-box", "/usr/bin/sing-box"}};
  auto d = env.make();
  setOn(*d);
  // On without health adds the third warning. status() appends it after taking the cached list, so
  // it follows the current state and not the age of the cache.
  DaemonPeer(*d).setHealthy(false);
  ipc::Status s = d->status();
  ASSERT_EQ(s.Warnings.size(), 3u);
  EXPECT_EQ(s.Warnings[0], "Включён другой туннель: wg0, tun7. Выключите его, два туннеля мешают друг другу.");
  EXPECT_EQ(s.Warnings[1],
            "Запущен другой клиент: Clash.exe, sing-box. Закройте его полностью, в том числе из "
            "трея.");
  EXPECT_EQ(s.Warnings[2], kNoAnswerWarning);

  d->status();
  EXPECT_EQ(env.listed->load(), 1) << "within the cache's life the list is not read again";
  // Makes the cache look two hours older, past its lifetime, so the next status scans again
  // without the test having to wait.
  DaemonPeer(*d).ageWarnings(2h);
  d->status();
  EXPECT_EQ(env.listed->load(), 2);
}

// The process scan runs outside the cache's lock: while one is out, a status answers at once from
// the cache it has, and no second scan starts beside the first.
TEST(Status, AStatusDoesNotWaitBehindTheProcessScan) {
  // Shared by the test and the process lister. It is declared before the env and the daemon so
  // that it outlives both, as the lister holds a reference to it.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    std::atomic<int> scans{0};
    std::vector<procs::Proc> running;
  } gate;
  DaemonEnv env;
  env.adjust = [&](Deps& d) {
    d.lister = [&] {
      std::unique_lock l(gate.m);
      ++gate.scans;
      // The scan is counted before it waits, so the test can see it start. The limit of 20 seconds
      // lets a held scan end by itself if the test stops early.
      gate.cv.wait_for(l, 20s, [&] { return !gate.closed; });
      return gate.running;
    };
  };
  auto d = env.make();
  EXPECT_TRUE(d->status().Warnings.empty());
  ASSERT_EQ(gate.scans, 1);

  {
    std::lock_guard l(gate.m);
    gate.closed = true;
    gate.running = {{"mihomo", ""}};
  }
  DaemonPeer(*d).ageWarnings(2h);
  auto scanning = std::async(std::launch::async, [&] { return d->status(); });
  ASSERT_TRUE(net::testing::Eventually([&] { return gate.scans == 2; }));
  auto second = std::async(std::launch::async, [&] { return d->status(); });
  // Ten seconds is less than the 20 the gate may hold, so a status stuck behind the scan cannot
  // pass just because the gate ran out.
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready) << "status waited for the scan";
  // get() is called only on a finished answer; otherwise it would block here before the gate is
  // opened below.
  if (second.wait_for(0s) == std::future_status::ready) {
    EXPECT_TRUE(second.get().Warnings.empty()) << "the cached list until the scan is in";
  }
  EXPECT_EQ(gate.scans, 2) << "one scan at a time";

  {
    std::lock_guard l(gate.m);
    gate.closed = false;
    gate.cv.notify_all();
  }
  auto mine = scanning.get().Warnings;
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_THAT(mine[0], HasSubstr("Запущен другой клиент: mihomo."));
  EXPECT_EQ(d->status().Warnings, mine) << "the scan's list is the cache now";
  EXPECT_EQ(gate.scans, 2);
}

// A scan that crashes (caught by the pipe's guard) leaves the next status free to scan again.
TEST(Status, AScanThatCrashedDoesNotStopTheNext) {
  std::atomic<int> scans{0};
  DaemonEnv env;
  env.adjust = [&](Deps& d) {
    d.lister = [&]() -> std::vector<procs::Proc> {
      if (++scans == 1) throw std::runtime_error("снимок процессов упал");
      return {{"nekoray", ""}};
    };
  };
  auto d = env.make();
  // warnings() clears its scanning flag before it rethrows, and the exception leaves through
  // status(). With the flag left set, the next call would return the empty cache and the count
  // would stay at 1.
  EXPECT_THROW(d->status(), std::runtime_error);
  auto w = d->status().Warnings;
  EXPECT_EQ(scans, 2);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_THAT(w[0], HasSubstr("nekoray"));
}

TEST(Status, CurrentProfileOnlyWithARunningPick) {
  DaemonEnv env;
  SubServer srv;
  srv.set(Lines(SampleLinks()));
  auto d = env.make();
  DaemonPeer peer(*d);
  ASSERT_TRUE((peer.setSub(srv.url(), true)).ok());
  auto [ps, groups] = d->profiles();
  peer.setOn();
  // A pick and an exit address are set, but no core runs. status() asks for both a core and a pick
  // before it fills Current and ExitIP, so they stay empty.
  peer.setPick(ps[1].ID, "203.0.113.50", 42);
  ipc::Status s = d->status();
  EXPECT_FALSE(s.Current) << "no engine runs";
  EXPECT_EQ(s.ExitIP, "");
  auto [after, g2] = d->profiles();
  // The latency of 42 shows all the same, since profiles() reads the ping cache and does not ask
  // whether a core runs.
  EXPECT_EQ(after[1].Ping, 42);
  EXPECT_EQ(after[0].Ping, 0);
}

}  // namespace
}  // namespace tervik::service
