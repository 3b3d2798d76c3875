// Goals: Build with 5,000 profiles and every preset chosen within 50 ms; Normalize of a record with
// 1,000 programs under 1 ms.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "client/core/config.h"
#include "client/core/settings.h"
#include "client/core/valve.h"

using namespace tervik::core;

namespace {

// IDs are the index in hex, so they are distinct. The outbound is VLESS whatever the label says,
// so the three labels vary the order of candidates and not the shape of the outbound. Every tenth
// profile, from 0 on, is an exit on port 9443.
std::vector<Profile> profiles(int n, bool named = false) {
  std::vector<Profile> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Profile p;
    p.ID = fmt::format("{:010x}", i);
    p.Proto = i % 3 == 0 ? "VLESS" : i % 3 == 1 ? "Hysteria" : "Shadowsocks";
    p.Port = i % 10 == 0 ? 9443 : 443;
    p.Exit = i % 10 == 0;
    p.Host = named ? fmt::format("s{}.vpn.example", i) : fmt::format("203.0.{}.{}", i / 256 % 256, i % 256);
    p.Outbound = {{"protocol", "vless"},
                  {"settings",
                   {{"vnext",
                     {{{"address", p.Host},
                       {"port", p.Port},
                       {"users", {{{"id", "b831381d-6324-4d53-ad4f-8cda48b30811"}, {"encryption", "none"}}}}}}}}},
                  {"streamSettings",
                   {{"network", "tcp"},
                    {"security", "reality"},
                    {"realitySettings",
                     {{"serverName", "www.example.com"},
                      {"publicKey", "Zk9xU2FmZVB1YmxpY0tleQ"},
                      {"shortId", "ab12"},
                      {"fingerprint", "chrome"},
                      {"spiderX", ""}}}}}};
    out.push_back(std::move(p));
  }
  return out;
}

// The input is made once, outside the timed loop. Build normalizes its own copy of the settings,
// so each pass starts from the same input and that copy is part of the time.
void BM_Build5000AllPresets(benchmark::State& state) {
  BuildInput in;
  // Servers named by host names (range 1) have their names resolved outside the tunnel.
  in.Profiles = profiles(5000, state.range(0) == 1);
  in.Settings = DefaultSettings();
  for (const Preset& p : PresetTable()) in.Settings.Presets.push_back(p.ID);
  in.Settings.Apps = {"C:/Games/Game.exe", "Browser"};
  // Without TUN, Build leaves out the DNS section, the tunnel inbound and the tunnel's rules, and
  // the presets would add nothing to the document.
  in.TUN = true;
  in.IPv6 = true;
  in.Geo = true;
  in.ValveCIDRs = PrefixStrings(ValveNets({"203.0.113.7", "198.51.100.1"}));
  in.LogPath = "/var/tmp/engine.log";
  size_t bytes = 0;
  for (auto _ : state) {
    auto b = Build(in);
    bytes = b->JSON.size();
    benchmark::DoNotOptimize(b);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Build5000AllPresets)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Normalize1000Apps(benchmark::State& state) {
  Settings raw = DefaultSettings();
  for (int i = 0; i < 1000; ++i) {
    // Odd entries are full Windows paths with backslashes, even ones bare names with an upper-case
    // extension, such as Program0.EXE.
    raw.Apps.push_back(i % 2 ? fmt::format("C:\\Games\\Game{}\\game.exe", i) : fmt::format("Program{}.EXE", i));
  }
  raw.Presets = {"riot", "cs2", "discord", "cs2"};
  for (auto _ : state) {
    // Normalize works in place, so each pass needs a raw copy; otherwise later passes would
    // measure a record already normalized. The copying is timed too.
    Settings s = raw;
    Normalize(s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Normalize1000Apps)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
