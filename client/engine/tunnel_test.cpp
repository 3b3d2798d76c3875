// The whole tunnel path, end to end: a configuration built for a subscription of Shadowsocks
// machines, the engine started from it in a client namespace, and the tunnel probe run there as any
// program would run it. Needs root (namespaces, nftables); skipped without.
#include <gtest/gtest.h>
#include <signal.h>

#include "client/core/config.h"
#include "client/core/profile.h"
#include "client/core/settings.h"
#include "client/core/subscription.h"
#include "client/engine/core.h"
#include "client/engine/engine_testutil.h"
#include "client/engine/tunenv_testutil.h"
#include "client/engine/tunprobe.h"
#include "client/net/testing/poll.h"

namespace tervik::engine::testing {
namespace {

using namespace std::chrono_literals;
using tervik::net::Context;

struct Running {
  std::shared_ptr<Core> core;
  int launcher = 0;
  std::vector<int> engine;  // the launcher's children: v2ray
};

// Builds the tunnel configuration with `pick` as the candidate and starts it in the client namespace.
Running StartTunnel(TunEnv& env, const std::vector<core::Profile>& profiles, const std::string& pick) {
  core::BuildInput in;
  in.Profiles = profiles;
  // The defaults, game presets among them: their resolver entries are part of what must carry.
  in.Settings = core::DefaultSettings();
  in.TUN = true;
  in.Pick = pick;
  auto built = core::Build(in);
  EXPECT_TRUE(built.ok()) << built.error().text();
  if (!built.ok()) return {};
  EXPECT_EQ(built->PickID, pick);
  auto opts = env.startOptions();
  auto started = env.In([&] { return Core::Start(Context().WithTimeout(20s), built->JSON, {}, opts); });
  EXPECT_TRUE(started.ok()) << started.error().text();
  if (!started.ok()) return {};
  EXPECT_TRUE(env.RouteIntoTunnel());
  Running r;
  r.core = *started;
  r.launcher = r.core->Pid();
  r.engine = ChildrenOf(r.launcher);
  return r;
}

// The subscription as the service gets it: downloaded over the client's own network.
std::vector<core::Profile> Subscribe(TunEnv& env) {
  net::ClientOptions o;
  o.extraCAFile = env.caFile();
  net::Client client(o);
  auto got = env.In([&] { return core::Fetch(Context().WithTimeout(10s), client, env.SubscriptionURL()); });
  EXPECT_TRUE(got.ok()) << got.error().text();
  return got.ok() ? *got : std::vector<core::Profile>{};
}

net::Error ProbeIn(TunEnv& env, net::Duration limit) {
  return env.In([&] { return probe(Context().WithTimeout(limit), env.endpoints(), env.caFile()); });
}

// Closing leaves nothing: the launcher and v2ray are gone, and so are the redirects.
void CloseTunnel(TunEnv& env, Running& r) {
  ASSERT_TRUE(r.core);
  auto err = r.core->Close();
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_FALSE(Alive(r.launcher));
  for (int pid : r.engine) {
    EXPECT_TRUE(net::testing::Eventually([pid] { return !Alive(pid); }, 5s)) << "engine " << pid << " left behind";
  }
  EXPECT_FALSE(env.HasNftTable());
  EXPECT_EQ(env.client().IpOut({"link", "show", "tervik"}), "") << "the adapter outlived the engine";
}

TEST(Tunnel, CarriesTheProbeThroughTheChosenServerOnly) {
  std::string why;
  auto env = TunEnv::Create(2, &why);
  if (!env) GTEST_SKIP() << why;

  const std::vector<core::Profile> profiles = Subscribe(*env);
  ASSERT_EQ(profiles.size(), 2u);

  // No tunnel, no DNS at the tunnel's address: the probe cannot pass on its own.
  auto err = ProbeIn(*env, 500ms);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().rfind("DNS: ", 0), 0u) << err.text();

  Running first = StartTunnel(*env, profiles, profiles[0].ID);
  ASSERT_TRUE(first.core);
  EXPECT_EQ(first.engine.size(), 1u);
  EXPECT_TRUE(env->HasNftTable());
  // The adapter is there, as the real engine's would be, with the gateway address.
  EXPECT_NE(env->client().IpOut({"-4", "addr", "show", "dev", "tervik"}).find("172.19.0.1/30"), std::string::npos);
  err = ProbeIn(*env, 6s);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_GE(env->ProbeHits(), 1);
  EXPECT_GE(env->DohQueries(), 1) << "the name was answered without the configuration's resolvers";

  // The chosen machine dies: the tunnel carries nothing any more.
  env->KillServer(0);
  const int hits = env->ProbeHits();
  err = ProbeIn(*env, 3s);
  EXPECT_FALSE(err.ok());
  // The engine may still hold the name from before: then only the request fails.
  EXPECT_TRUE(err.text().rfind("HTTP: ", 0) == 0 || err.text().rfind("DNS: ", 0) == 0) << err.text();
  EXPECT_EQ(env->ProbeHits(), hits);
  CloseTunnel(*env, first);

  // Another machine of the subscription: through again.
  Running second = StartTunnel(*env, profiles, profiles[1].ID);
  ASSERT_TRUE(second.core);
  err = ProbeIn(*env, 6s);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_GT(env->ProbeHits(), hits);
  CloseTunnel(*env, second);
}

// A measuring engine (no adapter) in the same place: each machine answers through its own tag, a dead
// one does not.
TEST(Tunnel, MeasuringEngineReachesEachMachine) {
  std::string why;
  auto env = TunEnv::Create(2, &why);
  if (!env) GTEST_SKIP() << why;
  const std::vector<core::Profile> profiles = Subscribe(*env);
  ASSERT_EQ(profiles.size(), 2u);
  core::BuildInput in;
  in.Profiles = profiles;
  auto built = core::Build(in);
  ASSERT_TRUE(built.ok()) << built.error().text();
  std::vector<std::string> tags;
  for (const auto& p : profiles) tags.push_back(built->Tags.at(p.ID));
  env->KillServer(1);
  auto opts = env->startOptions();
  auto started = env->In([&] { return Core::Start(Context().WithTimeout(20s), built->JSON, tags, opts); });
  ASSERT_TRUE(started.ok()) << started.error().text();
  EXPECT_FALSE(env->HasNftTable()) << "no adapter, no redirects";
  auto pings = env->In([&] { return (*started)->PingAll(Context().WithTimeout(10s), tags); });
  EXPECT_GT(pings[tags[0]], net::Duration(0));
  EXPECT_EQ(pings[tags[1]], kNoAnswer);
  EXPECT_TRUE((*started)->Close().ok());
}

// A start that fails leaves no redirects behind, whether the launcher or v2ray refused.
TEST(Tunnel, FailedStartLeavesNoRedirects) {
  std::string why;
  auto env = TunEnv::Create(1, &why);
  if (!env) GTEST_SKIP() << why;
  auto p = core::ParseLink(env->ShareLink(0, "one"));
  ASSERT_TRUE(p.ok());
  core::BuildInput in;
  in.Profiles = {*p};
  in.TUN = true;
  auto built = core::Build(in);
  ASSERT_TRUE(built.ok());
  const core::Json good = core::Json::parse(built->JSON);

  core::Json badDns = good;
  badDns["inbounds"][0]["settings"]["dns"] = {"not-an-address"};
  core::Json badOutbound = good;
  badOutbound["outbounds"].push_back({{"tag", "odd"}, {"protocol", "no-such-protocol"}});
  struct Case {
    const char* name;
    core::Json config;
    const char* says;  // a piece of the start error
  };
  const Case cases[] = {
      {"the launcher refuses", badDns, "tun launcher: tun dns is not an IPv4 address"},
      {"v2ray refuses", badOutbound, "no-such-protocol"},
  };
  auto opts = env->startOptions();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = core::Dump(c.config);
    auto started = env->In([&] { return Core::Start(Context().WithTimeout(20s), text, {}, opts); });
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().text().find(c.says), std::string::npos) << started.error().text();
    EXPECT_FALSE(env->HasNftTable());
    EXPECT_EQ(env->client().IpOut({"link", "show", "tervik"}), "");
  }

  // The engine's own routes are added, never replaced: one already there at metric 1 stops the
  // start, as the real engine's "file exists" does.
  core::Json ownRoutes = good;
  ownRoutes["inbounds"][0]["settings"]["autoSystemRoutingTable"] = {"0.0.0.0/0"};
  ASSERT_TRUE(env->client().Ip({"route", "add", "default", "via", "10.200.0.1", "metric", "1"}));
  const std::string routes = env->client().IpOut({"-4", "route", "show", "table", "all"});
  {
    const std::string text = core::Dump(ownRoutes);
    auto started = env->In([&] { return Core::Start(Context().WithTimeout(20s), text, {}, opts); });
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().text().find("Failed to start: tun tervik: failed to add system route 0.0.0.0/0"),
              std::string::npos)
        << started.error().text();
    EXPECT_FALSE(env->HasNftTable());
    EXPECT_EQ(env->client().IpOut({"link", "show", "tervik"}), "");
    EXPECT_EQ(env->client().IpOut({"-4", "route", "show", "table", "all"}), routes);
  }

  // Without a namespace to enter the launcher refuses, rather than redirect the machine's traffic.
  opts.launcher = {opts.launcher[0], "--table", kTunTable};
  auto started = env->In([&] { return Core::Start(Context().WithTimeout(20s), built->JSON, {}, opts); });
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().text().find("needs --netns"), std::string::npos) << started.error().text();
  EXPECT_NE(tervik::sysnet::testing::Run({"nft", "list", "table", "ip", kTunTable}).status, 0);
}

TEST(Tunnel, LauncherKilledOutrightLeavesNoEngine) {
  std::string why;
  auto env = TunEnv::Create(1, &why);
  if (!env) GTEST_SKIP() << why;
  auto p = core::ParseLink(env->ShareLink(0, "one"));
  ASSERT_TRUE(p.ok());
  Running r = StartTunnel(*env, {*p}, p->ID);
  ASSERT_TRUE(r.core);
  ASSERT_EQ(r.engine.size(), 1u);
  // A launcher that cannot clean up: its engine dies with it, the kit removes the redirects.
  kill(r.launcher, SIGKILL);
  EXPECT_TRUE(net::testing::Eventually([&] { return !Alive(r.engine[0]); }, 5s));
  r.core->Close();
  EXPECT_TRUE(env->HasNftTable());
  env->DropNftTable();
  EXPECT_FALSE(env->HasNftTable());
}

}  // namespace
}  // namespace tervik::engine::testing
