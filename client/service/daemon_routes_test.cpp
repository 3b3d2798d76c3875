#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <future>

#include "client/core/config.h"
#include "client/core/json.h"
#include "client/core/subscription.h"
#include "client/engine/tunenv_testutil.h"
#include "client/ipc/messages.h"
#include "client/net/testing/poll.h"
#include "client/service/daemon.h"
#include "client/service/daemon_diag_testutil.h"
#include "client/service/daemon_testutil.h"

namespace tervik::service {
namespace {

using namespace std::chrono_literals;
using testing::DaemonEnv;
using testing::DaemonPeer;
using testing::DiagWorld;
using ::testing::HasSubstr;
using ::testing::Not;
using Item = ipc::CheckItem;

ipc::Request routesOp() {
  ipc::Request r;
  r.Op = "routes";
  return r;
}

// Comparing these strings checks the name, result, flag, place and order of the lines in one go,
// and a mismatch prints as readable text.
std::string dump(const std::vector<Item>& items) {
  std::string s;
  for (const auto& i : items) s += fmt::format("[{}] {}: {} | {}\n", i.OK ? "ok" : "!!", i.Name, i.Result, i.Where);
  return s;
}

// Looks for "://" as the sign of a link and "<" as the sign of page markup. Names are left out
// because measureRoutes takes them from fixed literals.
void noSecrets(const std::vector<Item>& items) {
  for (const auto& i : items) {
    for (const std::string* t : {&i.Result, &i.Where}) {
      EXPECT_THAT(*t, Not(HasSubstr("://"))) << i.Name;
      EXPECT_THAT(*t, Not(HasSubstr("<"))) << i.Name;
    }
  }
}

// One byte per file is enough: the daemon then goes on to ask the Yandex echo instead of reporting
// that the lists are not there.
void geoFiles(DaemonEnv& env) {
  for (const char* n : {"geoip.dat", "geosite.dat"}) std::ofstream(env.dir.file(n)) << "x";
}

// The operator is trimmed, and a blank one adds no separator. Without a place the operator stands
// alone, and with the operator switched off the text stays empty: the address never fills in for a
// missing place.
TEST(PlaceLine, TextAndOperator) {
  struct Case {
    bool isp;
    engine::Place p;
    std::string want;
  } cases[] = {
      {false, {"1.2.3.4", "Germany", "DE", "Франкфурт", "Hetzner"}, "Германия, Франкфурт"},
      {true, {"1.2.3.4", "Germany", "DE", "Франкфурт", "Hetzner"}, "Германия, Франкфурт · Hetzner"},
      {true, {"1.2.3.4", "", "", "", "  Hetzner \t"}, "Hetzner"},
      {true, {"1.2.3.4", "Germany", "DE", "", "   "}, "Германия"},
      {false, {"1.2.3.4", "", "", "", "Hetzner"}, ""},
      {true, {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(placeLine(c.isp, c.p), c.want) << c.want;
}

// Tunnel down: one line with this machine's place; served from the cache for 180 s, measured again
// once it is older or once where traffic goes has changed.
TEST(Routes, TunnelDownCachedAndDroppedOnChange) {
  DiagWorld world;
  DaemonEnv env;
  env.endpoints = world.endpoints();
  auto d = env.make();
  DaemonPeer peer(*d);
  ipc::Response r = d->Handle(routesOp());
  ASSERT_TRUE(r.OK);
  ASSERT_TRUE(r.Status);
  std::vector<Item> want = {{"VPN", "выключен, всё идёт напрямую", true, "Россия, Москва · Ростелеком"}};
  EXPECT_EQ(dump(r.Check), dump(want));
  // With no engine set, measureRoutes takes the short path through ownPlace, which asks the
  // geolocation service once.
  EXPECT_EQ(world.geoHits, 1);
  EXPECT_EQ(peer.routesOut(), r.Check);

  // A second request within the cache's life asks nobody.
  int before = world.hits();
  r = d->Handle(routesOp());
  EXPECT_EQ(dump(r.Check), dump(want));
  EXPECT_EQ(world.hits(), before);

  // Older than 180 s: measured again.
  peer.ageRoutes(181s);
  r = d->Handle(routesOp());
  EXPECT_EQ(world.geoHits, 2);

  // A reconnect (or new settings) drops the stored picture.
  peer.forgetRoutes();
  EXPECT_TRUE(peer.routesOut().empty());
  r = d->Handle(routesOp());
  EXPECT_EQ(world.geoHits, 3);
  EXPECT_EQ(dump(r.Check), dump(want));

  // Saving settings counts as such a change too.
  ipc::Request set;
  // The settings sent back are the ones already in force: saving them unchanged still drops the
  // picture, so the next request brings the fourth geolocation question.
  set.Op = "set_settings";
  set.Settings = d->currentSettings();
  ASSERT_TRUE(d->Handle(set).OK);
  d->Handle(routesOp());
  EXPECT_EQ(world.geoHits, 4);
}

// A geolocation answer that is huge, not JSON, without an address, with a link, or that never
// comes: the line keeps its fixed text, the place stays empty (or hidden), within the limit.
TEST(Routes, TunnelDownWithBadGeolocation) {
  // ownPlace has no address echo to fall back on, so an unusable answer becomes an empty place
  // while the line stays ok. With a link in the operator's name the answer itself is good, and
  // Redact hides just that part.
  struct Case {
    DiagWorld::Geo geo;
    std::string where;
  } cases[] = {
      {DiagWorld::Geo::Huge, ""},
      {DiagWorld::Geo::NotJson, ""},
      {DiagWorld::Geo::NoAddress, ""},
      {DiagWorld::Geo::Hang, ""},
      {DiagWorld::Geo::LinkInISP, "Россия, Москва · [скрыто]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.geo));
    DiagWorld world;
    world.geo = c.geo;
    DaemonEnv env;
    env.endpoints = world.endpoints();
    // The hanging case ends through this limit, which keeps it far below the 5 s checked further
    // down.
    env.timings.ownPlace = 300ms;
    auto d = env.make();
    auto start = Clock::now();
    ipc::Response r = d->Handle(routesOp());
    EXPECT_LT(Clock::now() - start, 5s);
    std::vector<Item> want = {{"VPN", "выключен, всё идёт напрямую", true, c.where}};
    EXPECT_EQ(dump(r.Check), dump(want));
    noSecrets(r.Check);
    world.release();
  }
}

// A reconnect while the measurement runs: the caller gets what was measured, nothing is kept.
TEST(Routes, ChangeDuringMeasurementStoresNothing) {
  DiagWorld world;
  world.geo = DiagWorld::Geo::Hang;
  DaemonEnv env;
  env.endpoints = world.endpoints();
  auto d = env.make();
  DaemonPeer peer(*d);
  // Handle blocks until the geolocation answer arrives, so it runs on another thread while the
  // test changes the state under it.
  auto running = std::async(std::launch::async, [&] { return d->Handle(routesOp()); });
  // routeCheck reads the generation before it measures, so a hit here proves that the old value is
  // already taken. Dropping the routes earlier could let the measurement start with the new
  // generation and be stored.
  ASSERT_TRUE(net::testing::Eventually([&] { return world.geoHits > 0; }));
  peer.forgetRoutes();
  // Comes after forgetRoutes, so the answer returns into a changed generation. It must also come
  // before ownPlace runs out, or the place expected below would be empty.
  world.release();
  ipc::Response r = running.get();
  std::vector<Item> want = {{"VPN", "выключен, всё идёт напрямую", true, "Россия, Москва · Ростелеком"}};
  EXPECT_EQ(dump(r.Check), dump(want));
  EXPECT_TRUE(peer.routesOut().empty());
  // So the next request measures again.
  world.geo = DiagWorld::Geo::Ok;
  d->Handle(routesOp());
  // A picture kept from the first request would have been served here, and the count would have
  // stayed at 1.
  EXPECT_EQ(world.geoHits, 2);
  EXPECT_FALSE(peer.routesOut().empty());
}

// Tunnel up, against a real engine whose outbounds leave from two addresses.
TEST(Routes, TunnelUpLines) {
  // The defaults describe a healthy setup, so a case names just what differs from it. Designated
  // initializers must follow the order of declaration, which matters when a field is added or
  // moved.
  struct Case {
    const char* name;
    std::string mode = "all";
    bool ruDirect = true;
    bool valveDirect = true;
    bool geoData = true;
    DiagWorld::Geo geo = DiagWorld::Geo::Ok;
    DiagWorld::Echo echo = DiagWorld::Echo::Ok;
    std::string yandex{};  // "" the caller's address
    // Unset means the route leads to "eth0". The Result inside lets a case supply a failed lookup
    // as well as an adapter name.
    std::optional<net::Result<std::string>> valveRoute{};
    bool sameExit = false;
    std::vector<Item> want;
    // False where the mode, the switch or the missing lists settle the Russian line before any
    // request is made.
    bool asksYandex = true;
  };
  // The tunnel line leaves the operator out and the direct line shows it, as measureRoutes passes
  // false and true to placeLine.
  const Item tunnelOK{"Через VPN", "127.0.0.2", true, "Германия, Франкфурт"};
  const Item directOK{"Ваш обычный интернет", "127.0.0.1", true, "Россия, Москва · Ростелеком"};
  const Item ruDirect{"Российские сайты", "напрямую", true, "Россия, Москва"};
  const Item steamDirect{"Steam и игры", "напрямую", true, ""};
  std::vector<Case> cases;
  cases.push_back({.name = "everything as it should be", .want = {tunnelOK, directOK, ruDirect, steamDirect}});
  // The echo answers with the address in quotes, and it must still match the tunnel's 127.0.0.2.
  cases.push_back(
      {.name = "Russian sites seen from the tunnel's address",
       .yandex = "\"127.0.0.2\"",
       .want = {
           tunnelOK, directOK, {"Российские сайты", "идут через VPN", false, "правило не сработало"}, steamDirect}});
  cases.push_back({.name = "Russian sites seen from a third address",
                   .yandex = "203.0.113.5\n",
                   .want = {tunnelOK, directOK, {"Российские сайты", "напрямую", true, "203.0.113.5"}, steamDirect}});
  cases.push_back({.name = "the Yandex echo answers a web page",
                   .yandex = "<html><a href=\"https://x.example/\">moved</a></html>",
                   .want = {tunnelOK, directOK, {"Российские сайты", "нет ответа", false, ""}, steamDirect}});
  cases.push_back({.name = "mode only: nothing asked for Russian sites",
                   .mode = "only",
                   .want = {tunnelOK,
                            directOK,
                            {"Российские сайты", "напрямую", true, "в этом режиме всё, кроме списка, и так напрямую"},
                            steamDirect},
                   .asksYandex = false});
  cases.push_back(
      {.name = "Russian switch off",
       .ruDirect = false,
       .want = {tunnelOK, directOK, {"Российские сайты", "через VPN", true, "переключатель выключен"}, steamDirect},
       .asksYandex = false});
  cases.push_back({.name = "geo files missing",
                   .geoData = false,
                   .want = {tunnelOK,
                            directOK,
                            {"Российские сайты", "не проверено", false, "нет списков российских сайтов в установке"},
                            steamDirect},
                   .asksYandex = false});
  cases.push_back({.name = "Valve switch off",
                   .valveDirect = false,
                   .want = {tunnelOK, directOK, ruDirect, {"Steam и игры", "через VPN", true, ""}}});
  cases.push_back({.name = "no route to Valve",
                   .valveRoute = net::Result<std::string>(net::Error::New("no route")),
                   .want = {tunnelOK, directOK, ruDirect, {"Steam и игры", "маршрут не найден", false, ""}}});
  cases.push_back(
      {.name = "Valve into our own adapter",
       .valveRoute = net::Result<std::string>(std::string("Tervik")),
       .want = {tunnelOK, directOK, ruDirect, {"Steam и игры", "идут через VPN", false, "правило не сработало"}}});
  cases.push_back({.name = "geolocation not JSON: the exit echo gives the addresses",
                   .geo = DiagWorld::Geo::NotJson,
                   .want = {{"Через VPN", "127.0.0.2", true, ""},
                            {"Ваш обычный интернет", "127.0.0.1", true, ""},
                            {"Российские сайты", "напрямую", true, ""},
                            steamDirect}});
  // The echo gets a time limit of its own, so a geolocation that used up its 400 ms leaves the
  // echo's 400 ms untouched.
  cases.push_back({.name = "geolocation hangs: the exit echo gives the addresses",
                   .geo = DiagWorld::Geo::Hang,
                   .want = {{"Через VPN", "127.0.0.2", true, ""},
                            {"Ваш обычный интернет", "127.0.0.1", true, ""},
                            {"Российские сайты", "напрямую", true, ""},
                            steamDirect}});
  cases.push_back({.name = "geolocation huge and the echo a web page",
                   .geo = DiagWorld::Geo::Huge,
                   .echo = DiagWorld::Echo::Html,
                   .want = {{"Через VPN", "нет ответа", false, ""},
                            {"Ваш обычный интернет", "нет ответа", false, ""},
                            {"Российские сайты", "напрямую", true, "127.0.0.1"},
                            steamDirect}});
  cases.push_back(
      {.name = "a link in the operator's name is hidden",
       .geo = DiagWorld::Geo::LinkInISP,
       .want = {
           tunnelOK, {"Ваш обычный интернет", "127.0.0.1", true, "Россия, Москва · [скрыто]"}, ruDirect, steamDirect}});
  // Yandex's answer now equals both exits. The direct one is compared first, so the Russian line
  // stays ok and the tunnel line alone reports the trouble.
  cases.push_back({.name = "both exits the same: the tunnel changes nothing",
                   .sameExit = true,
                   .want = {{"Через VPN", "127.0.0.1", false, "Россия, Москва"}, directOK, ruDirect, steamDirect}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagWorld world;
    world.geo = c.geo;
    world.echo = c.echo;
    world.setYandex(c.yandex);
    DaemonEnv env;
    env.endpoints = world.endpoints();
    // Bounds each geolocation, echo and Yandex question. The two exits are measured in parallel,
    // so a hang on both costs the time of one.
    env.timings.placeStep = 400ms;
    env.network.SetRouteFor(kValveProbe, c.valveRoute ? *c.valveRoute : net::Result<std::string>(std::string("eth0")));
    if (c.geoData) geoFiles(env);
    auto d = env.make();
    DaemonPeer peer(*d);
    // The engine's probes go to this case's stand-ins.
    peer.setCore(world.engine(c.sameExit));
    peer.setOn();
    core::Settings s = d->currentSettings();
    s.Mode = c.mode;
    s.RuDirect = c.ruDirect;
    s.ValveDirect = c.valveDirect;
    peer.setSettings(s);

    auto start = Clock::now();
    ipc::Response r = d->Handle(routesOp());
    EXPECT_LT(Clock::now() - start, 10s);
    ASSERT_TRUE(r.OK);
    EXPECT_EQ(dump(r.Check), dump(c.want));
    EXPECT_EQ(world.yandexHits > 0, c.asksYandex);
    noSecrets(r.Check);
    world.release();
  }
}

// Through a real tunnel: a geolocation and address echo stand-in in the internet namespace sees the
// tunnel's traffic come from the server's side and the direct traffic from the client's own address.
TEST(Routes, ThroughARealTunnel) {
  std::string why;
  auto tun = engine::testing::TunEnv::Create(1, &why);
  // Where the namespaces cannot be set up the test is skipped with the reason, not failed.
  if (!tun) GTEST_SKIP() << why;
  using engine::testing::TunEnv;
  httplib::Server places;
  places.Get("/json/", [](const httplib::Request& req, httplib::Response& res) {
    // Traffic from either of these two addresses counts as having left through the tunnel; any
    // other caller is told it is in Moscow.
    bool server = req.remote_addr == TunEnv::kProbeIP || req.remote_addr == TunEnv::kServerIP;
    core::Json j{{"status", "success"},
                 {"countryCode", server ? "DE" : "RU"},
                 {"city", server ? "Франкфурт" : "Москва"},
                 {"isp", server ? "Hetzner" : "Ростелеком"},
                 {"query", req.remote_addr}};
    res.set_content(core::Dump(j), "application/json");
  });
  places.Get("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.remote_addr + "\n", "text/plain");
  });
  // A socket stays in the namespace where it was created, so binding inside is enough and the
  // listening thread can run outside.
  ASSERT_TRUE(tun->internet().In([&] { return places.bind_to_port("0.0.0.0", 8080); }));
  std::thread serving([&] { places.listen_after_bind(); });
  // Destroying a joinable thread ends the process, so a failed ASSERT that returns early needs
  // this guard. Declared after the server and the thread, it is destroyed before them.
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{places, serving};
  ASSERT_TRUE(net::testing::Eventually([&] { return places.is_running(); }));

  core::Endpoints e = tun->endpoints();
  e.geo = std::string("http://") + TunEnv::kProbeIP + ":8080/json/";
  e.ipEcho = std::string("http://") + TunEnv::kProbeIP + ":8080/";

  DaemonEnv env;
  env.endpoints = e;
  env.caFile = tun->caFile();
  auto d = env.make();
  DaemonPeer peer(*d);

  // Tunnel down: one line with the client's own place.
  auto off = tun->In([&] { return d->Handle(routesOp()).Check; });
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].Name, "VPN");
  EXPECT_EQ(off[0].Where, "Россия, Москва · Ростелеком");

  net::ClientOptions o;
  o.extraCAFile = tun->caFile();
  net::Client client(o);
  auto subscribed =
      tun->In([&] { return core::Fetch(net::Context().WithTimeout(10s), client, tun->SubscriptionURL()); });
  ASSERT_TRUE(subscribed.ok()) << subscribed.error().text();
  core::BuildInput in;
  in.Profiles = *subscribed;
  in.Settings.Selected = "auto";
  in.TUN = true;
  in.Pick = in.Profiles[0].ID;
  auto built = core::Build(in);
  ASSERT_TRUE(built.ok()) << built.error().text();
  auto opts = tun->startOptions();
  opts.endpoints = e;
  // "direct" is the same tag measureRoutes gives placeOf for the ordinary exit.
  auto started =
      tun->In([&] { return engine::Core::Start(net::Context().WithTimeout(20s), built->JSON, {"direct"}, opts); });
  ASSERT_TRUE(started.ok()) << started.error().text();
  peer.setCore(*started);
  peer.setOn();
  // The picture taken with the tunnel down is still fresh enough to be served, and the next
  // request would return its single line.
  peer.forgetRoutes();

  auto on = tun->In([&] { return d->Handle(routesOp()).Check; });
  ASSERT_GE(on.size(), 2u) << dump(on);
  EXPECT_EQ(on[0].Name, "Через VPN");
  EXPECT_TRUE(on[0].OK) << dump(on);
  EXPECT_EQ(on[0].Where, "Германия, Франкфурт") << dump(on);
  EXPECT_EQ(on[1].Name, "Ваш обычный интернет");
  EXPECT_TRUE(on[1].OK) << dump(on);
  EXPECT_EQ(on[1].Where, "Россия, Москва · Ростелеком") << dump(on);
  EXPECT_NE(on[0].Result, on[1].Result);
  // Takes the engine out of the daemon before closing it, so the daemon is not left holding a
  // closed one.
  peer.setCore(nullptr);
  EXPECT_TRUE((*started)->Close().ok());
}

}  // namespace
}  // namespace tervik::service
