/*
 * Exercises the daemon's "check" request row by row, and sysGet on its own. A test fills a
 * DaemonEnv with endpoints, routes or limits, makes the daemon from it, plants state through
 * DaemonPeer and then sends the request through Handle, so the rows come from planted state plus
 * whatever the probes find. Most network answers come from a DiagWorld, which also counts the
 * requests it saw; the last test puts a real engine and tunnel in its place. The environment is
 * set before the daemon is made, the planted state after, and no test shares either with another.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/core/config.h"
#include "client/core/subscription.h"
#include "client/engine/tunenv_testutil.h"
#include "client/ipc/messages.h"
#include "client/service/daemon.h"
#include "client/service/daemon_diag_testutil.h"
#include "client/service/daemon_testutil.h"
#include "client/service/version.h"

namespace tervik::service {
namespace {

using namespace std::chrono_literals;
using testing::DaemonEnv;
using testing::DaemonPeer;
using testing::DiagWorld;
using ::testing::HasSubstr;
using Item = ipc::CheckItem;

ipc::Request checkOp(std::string window) {
  ipc::Request r;
  r.Op = "check";
  r.Window = std::move(window);
  return r;
}

// Makes n profiles by cycling through the parsed sample links, so n may exceed the sample. The
// same link can then appear twice, which is why each copy gets its own ID: ten hex digits counted
// from 1, "0000000001" for the first. The sample must yield at least one profile when n is above
// 0.
std::vector<core::Profile> profiles(size_t n) {
  auto [all, errs] = core::Parse(testing::SampleLinks());
  std::vector<core::Profile> out;
  for (size_t i = 0; i < n; ++i) {
    core::Profile p = all[i % all.size()];
    p.ID = fmt::format("{:010x}", i + 1);
    out.push_back(p);
  }
  return out;
}

// system_clock may tick finer than a microsecond, and chrono does not convert to a coarser time
// point implicitly. Rounding down keeps the result at least h hours old, so hoursAgo(2) reads as
// "2 ч назад" and not as one hour.
Time hoursAgo(int h) {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()) - std::chrono::hours(h);
}

// One text line per row, so a mismatch shows which row differs. Where is printed too, so a row
// that unexpectedly fills it fails the comparison.
std::string dump(const std::vector<Item>& items) {
  std::string s;
  for (const auto& i : items) s += fmt::format("[{}] {}: {} | {}\n", i.OK ? "ok" : "!!", i.Name, i.Result, i.Where);
  return s;
}

// Without an engine the checklist asks nothing of the network: only the route table and the
// warnings. Each case is one daemon; the whole list is compared line by line.
TEST(Check, RowsWithoutAnEngine) {
  const std::string ver = version();
  struct Case {
    const char* name;
    std::string window;
    State state;
    std::string lastErr;
    size_t profiles;
    bool valveDirect;
    std::optional<std::string> valveRoute;  // nullopt: no route found
    bool dnsGuard;
    std::map<std::string, int> pings;
    // With nullopt the pings are not planted at all and the profiles row says that nothing was
    // measured yet.
    std::optional<net::Duration> pingedAgo;
    bool warn;
    std::vector<Item> want;
  };
  // want lists the rows in the order check appends them. No case has an engine, so the probe rows,
  // the IPv6 row and the row naming the current profile must be absent from each list.
  const Case cases[] = {
      {"off, versions equal, Valve around a tunnel that is down",
       ver,
       State::Off,
       "",
       3,
       true,
       "eth0",
       false,
       {},
       std::nullopt,
       false,
       {{"Служба", "работает, версия " + ver, true, ""},
        {"Окно", "версия " + ver, true, ""},
        {"Подписка", "3 профилей, обновлена 2 ч назад", true, ""},
        {"Туннель", "выключен, интернет напрямую", true, ""},
        {"Deadlock и Steam напрямую", "туннель выключен, всё и так напрямую", true, ""},
        {"Профили", "ещё не замерены: вкладка «Серверы», «Замерить»", true, ""},
        {"Другие клиенты", "не мешают", true, ""}}},
      {"connecting, no window version, pings 2 of 5 measured 90 s ago, DNS guard on",
       "",
       State::Connecting,
       "",
       5,
       false,
       "eth0",
       true,
       {{"a", 120}, {"b", -1}, {"c", 35}, {"d", -1}, {"e", -1}},
       90s,
       false,
       {{"Служба", "работает, версия " + ver, true, ""},
        {"Окно", "версия не пришла", false, ""},
        {"Подписка", "5 профилей, обновлена 2 дн назад", true, ""},
        {"Туннель", "выключен, интернет напрямую", true, ""},
        {"Deadlock и Steam напрямую", "выключено в настройках", true, ""},
        {"Защита от утечки DNS", "не действует: туннель не подключён", false, ""},
        {"Профили", "отвечают 2 из 5, замер 1 мин назад", true, ""},
        {"Другие клиенты", "не мешают", true, ""}}},
      {"error, another window version, no subscription, no route, nobody answers, two warnings",
       "0.0.1",
       State::Error,
       "ядро не запустилось: exit 23",
       0,
       true,
       std::nullopt,
       false,
       {{"a", -1}, {"b", -1}},
       30s,
       true,
       {{"Служба", "работает, версия " + ver, true, ""},
        {"Окно", "версия 0.0.1, служба " + ver + ": перезапустите окно", false, ""},
        {"Подписка", "не добавлена", false, ""},
        {"Туннель", "ошибка: ядро не запустилось: exit 23", false, ""},
        {"Deadlock и Steam напрямую", "маршрут не найден", false, ""},
        {"Профили", "отвечают 0 из 0, замер только что", false, ""},
        {"Предупреждение", "Включён другой туннель: wg0. Выключите его, два туннеля мешают друг другу.", false, ""},
        {"Предупреждение", "Запущен другой клиент: Clash.exe. Закройте его полностью, в том числе из трея.", false,
         ""}}},
      {"Valve routed into our own adapter, any letter case",
       ver,
       State::Off,
       "",
       1,
       true,
       "TERVIK",
       false,
       {},
       std::nullopt,
       false,
       {{"Служба", "работает, версия " + ver, true, ""},
        {"Окно", "версия " + ver, true, ""},
        {"Подписка", "1 профилей, обновлена 2 ч назад", true, ""},
        {"Туннель", "выключен, интернет напрямую", true, ""},
        {"Deadlock и Steam напрямую", "Valve идёт в туннель", false, ""},
        {"Профили", "ещё не замерены: вкладка «Серверы», «Замерить»", true, ""},
        {"Другие клиенты", "не мешают", true, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagWorld world;
    DaemonEnv env;
    env.endpoints = world.endpoints();
    // Two of these three entries must raise a warning: the foreign tunnel wg0 and the Clash.exe
    // process. bash is there to show that an ordinary process adds no row.
    if (c.warn) {
      env.network.SetForeign({"wg0"});
      env.procs = {{"Clash.exe", "/opt/clash/Clash.exe", 10}, {"bash", "/bin/bash", 11}};
    }
    if (c.valveRoute) {
      env.network.SetRouteFor(kValveProbe, *c.valveRoute);
    } else {
      env.network.SetRouteFor(kValveProbe, net::Error::New("no route"));
    }
    auto d = env.make();
    DaemonPeer peer(*d);
    peer.force(c.state);
    if (c.state == State::Error) peer.setState(State::Error, c.lastErr);
    // The case with five profiles gets a 48-hour-old subscription, to show an age in days; the
    // others get 2 hours. With zero profiles the age is planted but not shown, since the row then
    // says that nothing was added.
    peer.setProfiles(profiles(c.profiles), hoursAgo(c.profiles == 5 ? 48 : 2));
    // The current settings are read, changed and put back, so the fields a case does not name keep
    // the values the daemon started with.
    core::Settings s = d->currentSettings();
    s.ValveDirect = c.valveDirect;
    s.DNSGuard = c.dnsGuard;
    peer.setSettings(s);
    // The ages sit away from the edges of the wording: 90 s must read as one minute and 30 s as
    // just now, so a slow run of some seconds does not change the text.
    if (c.pingedAgo) peer.setPings(c.pings, Clock::now() - *c.pingedAgo);

    ipc::Response r = d->Handle(checkOp(c.window));
    ASSERT_TRUE(r.OK);
    ASSERT_TRUE(r.Status);
    EXPECT_EQ(dump(r.Check), dump(c.want));
    EXPECT_EQ(peer.checkRes(), r.Check) << "the last list is kept for the report";
    // Nothing of its own went over the network: no stand-in and no DNS question saw it.
    EXPECT_EQ(world.hits(), 0);
  }
}

// The rows that need the engine, against a real one whose two outbounds leave from two addresses.
TEST(Check, RowsWithAnEngine) {
  DiagWorld world;
  DaemonEnv env;
  env.endpoints = world.endpoints();
  // Any adapter other than our own will do here: it takes the Valve row past the own-adapter
  // branch to the one that also needs the engine.
  env.network.SetRouteFor(kValveProbe, std::string("eth0"));
  auto d = env.make();
  DaemonPeer peer(*d);
  auto list = profiles(2);
  peer.setProfiles(list, hoursAgo(1));
  peer.setCore(world.engine());
  peer.setOn();
  peer.setPick(list[1].ID, "127.0.0.2", 40);
  peer.setPickAuto(true);
  peer.setIPv6(true);
  // Only the number of routes reaches the list: two planted here, hence "2 сетей" in the Valve row
  // below.
  peer.setRoutes({{2, "155.133.224.0/19", "192.168.1.1"}, {2, "162.254.192.0/21", "192.168.1.1"}});
  core::Settings s = d->currentSettings();
  s.ValveDirect = true;
  peer.setSettings(s);

  ipc::Response r = d->Handle(checkOp(version()));
  ASSERT_TRUE(r.OK);
  const std::string ver = version();
  std::vector<Item> want = {
      {"Служба", "работает, версия " + ver, true, ""},
      {"Окно", "версия " + ver, true, ""},
      {"Подписка", "2 профилей, обновлена 1 ч назад", true, ""},
      {"Туннель", "включён", true, ""},
      {"Сейчас", list[1].Title + " · " + list[1].Proto + ", выбрал «Авто»", true, ""},
      {"Интернет через туннель", "работает", true, ""},
      {"Выход через туннель", "127.0.0.2", true, ""},
      {"Выход напрямую", "127.0.0.1", true, ""},
      {"Deadlock и Steam напрямую", "через eth0, 2 сетей Valve мимо туннеля", true, ""},
      {"IPv6", "идёт в туннель", true, ""},
      {"Профили", "ещё не замерены: вкладка «Серверы», «Замерить»", true, ""},
      {"Другие клиенты", "не мешают", true, ""},
  };
  EXPECT_EQ(dump(r.Check), dump(want));
  // One connectivity probe and two echo requests, one for each exit. A retry, or an exit row that
  // skipped its request, would change these counts.
  EXPECT_EQ(world.probeHits, 1);
  EXPECT_EQ(world.echoHits, 2);

  // Chosen by hand, IPv6 closed, the connectivity check answering 500 and the echo a web page.
  peer.setPickAuto(false);
  peer.setIPv6(false);
  {
    std::lock_guard<std::mutex> l(world.mu);
    world.connectivityStatus = 500;
  }
  world.echo = DiagWorld::Echo::Html;
  // The same daemon and engine are asked again, so this also shows that check reads the planted
  // state anew and does not answer from the stored list.
  r = d->Handle(checkOp(version()));
  auto row = [&](const std::string& name) {
    for (const auto& i : r.Check) {
      if (i.Name == name) return i;
    }
    // A row that is not in the list comes back as an item named "missing", so comparing it with a
    // full item fails with a readable message.
    return Item{"missing", "", false, ""};
  };
  EXPECT_EQ(row("Сейчас").Result, list[1].Title + " · " + list[1].Proto + ", выбран вручную");
  EXPECT_EQ(row("Интернет через туннель"), (Item{"Интернет через туннель", "нет: HTTP: ответ 500", false, ""}));
  EXPECT_EQ(row("Выход через туннель"),
            (Item{"Выход через туннель", "нет ответа: сервис адреса ответил не адресом", false, ""}));
  EXPECT_EQ(row("Выход напрямую").OK, false);
  EXPECT_EQ(row("IPv6"), (Item{"IPv6", "нет в системе или выключен, закрыт", true, ""}));
  for (const auto& i : r.Check) EXPECT_THAT(i.Result, ::testing::Not(HasSubstr("://")));
}

// The engine exists whatever the state says: a state "connecting" with an engine still runs them.
TEST(Check, EngineRowsFollowTheEngineNotTheState) {
  DiagWorld world;
  DaemonEnv env;
  env.endpoints = world.endpoints();
  auto d = env.make();
  DaemonPeer peer(*d);
  peer.setCore(world.engine());
  peer.force(State::Connecting);
  ipc::Response r = d->Handle(checkOp(""));
  std::vector<std::string> names;
  for (const auto& i : r.Check) names.push_back(i.Name);
  // ElementsAre fixes both the order and the full set. The row naming the current profile is
  // missing because it needs the On state, and there is no DNS guard row because this daemon's
  // settings leave the guard off.
  EXPECT_THAT(names, ::testing::ElementsAre("Служба", "Окно", "Подписка", "Туннель", "Интернет через туннель",
                                            "Выход через туннель", "Выход напрямую", "Deadlock и Steam напрямую",
                                            "IPv6", "Профили", "Другие клиенты"));
}

// An exit probe whose error carries an address: the line shows it hidden.
TEST(Check, ExitErrorsAreRedacted) {
  DiagWorld world;
  DaemonEnv env;
  env.endpoints = world.endpoints();
  auto d = env.make();
  DaemonPeer peer(*d);
  // Only the engine gets the altered endpoints; the daemon keeps the world's own. Port 99999 is
  // above the highest valid port, 65535.
  core::Endpoints e = world.endpoints();
  // The URL cannot be parsed, and the client's error quotes it.
  e.ipEcho = "http://127.0.0.1:99999/secret-token-path";
  peer.setCore(world.engine(e));
  ipc::Response r = d->Handle(checkOp(""));
  // Without this flag the test would pass with the row absent, since the expectations in the loop
  // would then not run.
  bool seen = false;
  for (const auto& i : r.Check) {
    if (i.Name != "Выход через туннель") continue;
    seen = true;
    EXPECT_FALSE(i.OK);
    EXPECT_THAT(i.Result, ::testing::StartsWith("нет ответа: "));
    EXPECT_THAT(i.Result, HasSubstr("[скрыто]"));
    EXPECT_THAT(i.Result, ::testing::Not(HasSubstr("127.0.0.1:99999")));
  }
  EXPECT_TRUE(seen);
}

// A hanging echo costs each exit line its own limit, not the client's 15 seconds.
TEST(Check, HangingEchoEndsWithinTheStepLimit) {
  DiagWorld world;
  world.echo = DiagWorld::Echo::Hang;
  DaemonEnv env;
  env.endpoints = world.endpoints();
  // Three probes of 300 ms are allowed 0.9 s in all, well under the 5 s bound checked below, while
  // two echoes waiting out 15 s each would take 30 s.
  env.timings.checkStep = 300ms;
  auto d = env.make();
  DaemonPeer peer(*d);
  peer.setCore(world.engine());
  auto start = Clock::now();
  ipc::Response r = d->Handle(checkOp(""));
  EXPECT_LT(Clock::now() - start, 5s);
  for (const auto& i : r.Check) {
    if (i.Name == "Выход через туннель" || i.Name == "Выход напрямую") {
      EXPECT_FALSE(i.OK) << i.Name;
      EXPECT_THAT(i.Result, ::testing::StartsWith("нет ответа: ")) << i.Name;
    }
  }
  world.release();
}

// The small GET over the machine's own path: names through the tunnel's DNS, first 256 bytes,
// trimmed and unquoted, whatever the status.
TEST(SysGet, TrimsUnquotesAndCaps) {
  DiagWorld world;
  DaemonEnv env;
  env.endpoints = world.endpoints();
  auto d = env.make();
  DaemonPeer peer(*d);
  struct Case {
    std::string body, want;
  } cases[] = {
      {"\"203.0.113.5\"\n", "203.0.113.5"},
      {"  \t203.0.113.6 \r\n", "203.0.113.6"},
      {"\"\"quoted twice\"\"", "quoted twice"},
      {std::string(1000, 'a'), std::string(256, 'a')},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The empty case is served as a single space, which trimming turns back into an empty string.
    // sysGet must return that as a success with no text, not as an error.
    world.setYandex(c.body.empty() ? " " : c.body);
    auto got = peer.sysGet(net::Context().WithTimeout(5s), world.endpoints().yandexEcho);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_GT(world.hits() - world.yandexHits, 0) << "the name came from the tunnel's DNS";
  // A name the tunnel's DNS does not know fails as the client reports it.
  auto bad = peer.sysGet(net::Context().WithTimeout(5s), "http://unknown.tervik.test/api/v0/ip");
  EXPECT_FALSE(bad.ok());
}

// The internet row through a real tunnel: the engine behind the adapter stand-in in a client
// namespace, the probe's name answered by the tunnel's DNS, and a dead server seen as a failure.
TEST(Check, InternetRowThroughARealTunnel) {
  std::string why;
  auto tun = engine::testing::TunEnv::Create(1, &why);
  // Create returns null and fills why when the environment cannot be set up; the test is then
  // skipped, not failed.
  if (!tun) GTEST_SKIP() << why;
  net::ClientOptions o;
  o.extraCAFile = tun->caFile();
  net::Client client(o);
  // Work that must see the client's network runs inside In, which hands back the callable's
  // result. The same goes for starting the engine and for both checks below.
  auto subscribed =
      tun->In([&] { return core::Fetch(net::Context().WithTimeout(10s), client, tun->SubscriptionURL()); });
  ASSERT_TRUE(subscribed.ok()) << subscribed.error().text();
  // The build depends on the fetched subscription and the engine on the built JSON, so each step
  // is asserted before the next one uses its result.
  core::BuildInput in;
  in.Profiles = *subscribed;
  in.Settings.Selected = "auto";
  in.TUN = true;
  in.Pick = in.Profiles[0].ID;
  auto built = core::Build(in);
  ASSERT_TRUE(built.ok()) << built.error().text();
  auto opts = tun->startOptions();
  auto started = tun->In([&] { return engine::Core::Start(net::Context().WithTimeout(20s), built->JSON, {}, opts); });
  ASSERT_TRUE(started.ok()) << started.error().text();
  ASSERT_TRUE(tun->RouteIntoTunnel());

  DaemonEnv env;
  env.endpoints = tun->endpoints();
  env.caFile = tun->caFile();
  // Limits each probe separately. With the server dead, this is what bounds the wait of every
  // probe row in the second check.
  env.timings.checkStep = 5s;
  auto d = env.make();
  DaemonPeer peer(*d);
  peer.setCore(*started);
  peer.setOn();
  auto row = [&](const std::vector<Item>& items) {
    for (const auto& i : items) {
      if (i.Name == "Интернет через туннель") return i;
    }
    // An absent row comes back as an empty item, which fails both the full comparison and the
    // later check that the text starts with "нет: ".
    return Item{};
  };
  // Counted just before the check, so a higher number afterwards shows that the request really
  // arrived and that the row was not made from state alone.
  int hits = tun->ProbeHits();
  auto items = tun->In([&] { return d->Handle(checkOp("")).Check; });
  EXPECT_EQ(row(items), (Item{"Интернет через туннель", "работает", true, ""}));
  EXPECT_GT(tun->ProbeHits(), hits);

  // The engine itself keeps running and the daemon still holds it, so the row must still be there
  // and must now report a failure.
  tun->KillServer(0);
  items = tun->In([&] { return d->Handle(checkOp("")).Check; });
  EXPECT_FALSE(row(items).OK);
  EXPECT_THAT(row(items).Result, ::testing::StartsWith("нет: "));
  // The daemon lets go of the engine before it is closed; started still holds its own pointer, so
  // the object is alive for Close.
  peer.setCore(nullptr);
  EXPECT_TRUE((*started)->Close().ok());
}

}  // namespace
}  // namespace tervik::service
