#include "client/core/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <set>

using namespace tervik::core;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The record is otherwise zero, revision 0 included, so Normalize runs each migration step on it.
Settings withMode(std::string mode) {
  Settings s;
  s.Mode = std::move(mode);
  return s;
}

}  // namespace

TEST(Settings, DefaultsAreNormalised) {
  Settings d = DefaultSettings();
  EXPECT_EQ(d.Selected, "auto");
  EXPECT_EQ(d.Mode, "all");
  EXPECT_THAT(d.Apps, IsEmpty());
  EXPECT_THAT(d.Presets, ElementsAre("steam", "deadlock"));
  // Not set by hand in DefaultSettings: it follows from mode "all" with steam chosen.
  EXPECT_TRUE(d.ValveDirect);
  EXPECT_TRUE(d.RuDirect);
  EXPECT_FALSE(d.DNSGuard);
  EXPECT_FALSE(d.AutoConnect);
  EXPECT_TRUE(d.AutoUpdate);
  EXPECT_EQ(d.Rev, 3);
  Settings again = d;
  Normalize(again);
  EXPECT_EQ(again, d);
}

TEST(Settings, UnknownModeOnZeroRecord) {
  Settings s = withMode("move");
  Normalize(s);
  EXPECT_EQ(s.Mode, "all");
  EXPECT_THAT(s.Presets, IsEmpty());
  EXPECT_FALSE(s.ValveDirect);
  // Turned on by the migration to revision 3. AutoUpdate below stays off, because Normalize
  // repairs a record but does not fill in the product defaults.
  EXPECT_TRUE(s.RuDirect);
  EXPECT_FALSE(s.DNSGuard);
  EXPECT_FALSE(s.AutoConnect);
  EXPECT_FALSE(s.AutoUpdate);
  EXPECT_EQ(s.Selected, "auto");
  EXPECT_EQ(s.Rev, 3);
}

TEST(Settings, ModeIsExact) {
  // Neither blanks nor letter case are forgiven: anything that is not exactly "only" falls back to
  // "all".
  for (const char* m : {"ONLY", " only", "only ", "", "all", "Все"}) {
    Settings s = withMode(m);
    Normalize(s);
    EXPECT_EQ(s.Mode, "all") << m;
  }
  Settings s = withMode("only");
  Normalize(s);
  EXPECT_EQ(s.Mode, "only");
}

// Migration is judged on the revision read from the record.
TEST(Settings, Migration) {
  struct Case {
    const char* name;
    int rev;
    std::string mode;
    bool valve, dnsGuard, autoConnect, ruDirect;
    std::vector<std::string> presets;
    // expected
    std::vector<std::string> wantPresets;
    bool wantValve, wantGuard, wantAuto;
  };
  const Case cases[] = {
      {"rev0 clears the guard", 0, "all", false, true, true, false, {}, {}, false, false, false},
      {"rev1 valve in all gains steam",
       1,
       "all",
       true,
       true,
       true,
       false,
       {},
       {"steam", "deadlock"},
       true,
       true,
       false},
      {"rev1 valve in only gains nothing",
       1,
       "only",
       true,
       false,
       true,
       false,
       {"discord"},
       {"discord"},
       true,
       false,
       false},
      {"rev1 valve in unknown mode counts as all",
       1,
       "x",
       true,
       false,
       false,
       false,
       {},
       {"steam", "deadlock"},
       true,
       false,
       false},
      {"rev2 keeps auto-connect", 2, "all", false, true, true, false, {"epic"}, {"epic"}, false, true, true},
      {"rev3 keeps both switches", 3, "all", false, true, true, false, {}, {}, false, true, true},
      {"rev1 without valve", 1, "all", false, true, true, false, {"riot"}, {"riot"}, false, true, false},
  };
  for (const Case& c : cases) {
    Settings s;
    s.Rev = c.rev;
    s.Mode = c.mode;
    s.ValveDirect = c.valve;
    s.DNSGuard = c.dnsGuard;
    s.AutoConnect = c.autoConnect;
    s.RuDirect = c.ruDirect;
    s.Presets = c.presets;
    Normalize(s);
    EXPECT_EQ(s.Presets, c.wantPresets) << c.name;
    EXPECT_EQ(s.ValveDirect, c.wantValve) << c.name;
    EXPECT_EQ(s.DNSGuard, c.wantGuard) << c.name;
    EXPECT_EQ(s.AutoConnect, c.wantAuto) << c.name;
    // Below revision 3 the Russian switch is turned on; at 3 it is the user's.
    EXPECT_EQ(s.RuDirect, c.rev < 3 ? true : c.ruDirect) << c.name;
    EXPECT_EQ(s.Rev, 3) << c.name;
  }
}

TEST(Settings, PresetsInTableOrderWithNeeds) {
  struct Case {
    std::vector<std::string> in, want;
  };
  // IDs match exactly, so "Steam" and "STEAM" vanish like unknown ones. "deadlock" in third place
  // still puts its need "steam" at the front, since the result follows the table and not the
  // input.
  const Case cases[] = {
      {{"dota2", "steam", "dota2", "nope"}, {"steam", "dota2"}},
      {{"cs2"}, {"steam", "cs2"}},
      {{"riot", "telegram", "deadlock", "discord"}, {"steam", "deadlock", "discord", "telegram", "riot"}},
      {{"Steam", "", "STEAM"}, {}},
      {{"epic", "battlenet", "epic"}, {"battlenet", "epic"}},
  };
  for (const Case& c : cases) {
    // Starts at revision 3, so no migration adds presets of its own to the ones under test.
    Settings s = DefaultSettings();
    s.Presets = c.in;
    Normalize(s);
    EXPECT_EQ(s.Presets, c.want);
  }
}

TEST(Settings, ValveDirectIsDerived) {
  struct Case {
    std::string mode;
    std::vector<std::string> presets;
    bool userValue, want;
  };
  const Case cases[] = {
      {"only", {}, false, true},          {"only", {"steam"}, true, false},
      {"only", {"cs2"}, true, false},  // the need brings steam in
      {"all", {"discord"}, true, false},  {"all", {"steam"}, false, true},
      {"all", {"deadlock"}, false, true},
  };
  for (const Case& c : cases) {
    Settings s = DefaultSettings();
    s.Mode = c.mode;
    s.Presets = c.presets;
    s.ValveDirect = c.userValue;
    Normalize(s);
    EXPECT_EQ(s.ValveDirect, c.want) << c.mode << " " << ::testing::PrintToString(c.presets);
  }
}

TEST(Settings, ValveProcs) {
  Settings all = DefaultSettings();
  all.Presets = {"steam", "cs2", "discord"};
  Normalize(all);
  EXPECT_THAT(valveProcs(all),
              ElementsAre("steam", "steamwebhelper", "steamservice", "steamerrorreporter", "GameOverlayUI", "cs2"));

  // In "only" the Valve presets that are not chosen go direct.
  Settings only = DefaultSettings();
  only.Mode = "only";
  only.Presets = {"telegram"};
  Normalize(only);
  EXPECT_THAT(valveProcs(only), ElementsAre("steam", "steamwebhelper", "steamservice", "steamerrorreporter",
                                            "GameOverlayUI", "deadlock", "project8", "cs2", "dota2"));
}

TEST(Settings, PresetRulesFollowPresetsOrder) {
  Settings s;
  // Not normalised on purpose: the order of Presets is followed, repeats and unknowns as described.
  s.Presets = {"telegram", "nope", "epic", "telegram"};
  PresetMaterial m = PresetRules(s);
  EXPECT_THAT(m.Procs, ElementsAre("Telegram", "EpicGamesLauncher", "EpicWebHelper", "Telegram"));
  EXPECT_THAT(m.Domains,
              ElementsAre("domain:telegram.org", "domain:t.me", "domain:telegram.me", "domain:epicgames.com",
                          "domain:unrealengine.com", "domain:telegram.org", "domain:t.me", "domain:telegram.me"));
}

TEST(AppKey, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A bare name keeps an extension other than ".exe" ("game.bin"), while a path to such a file is
  // refused. No-break spaces are trimmed like ordinary ones. In "C:/x.exe/y" the extension belongs
  // to a folder, so the path does not name a program.
  const Case cases[] = {
      {"Telegram.exe", "Telegram"},
      {"Telegram.EXE", "Telegram"},
      {"telegram", "telegram"},
      {"game.bin", "game.bin"},
      {"  Discord.exe \t", "Discord"},
      {"\u00a0steam\u00a0", "steam"},
      {"", ""},
      {" \t\n", ""},
      {".exe", ""},
      {"C:\\Games\\X\\Game.EXE", "C:/Games/X/Game.EXE"},
      {"C:\\Docs\\readme.txt", ""},
      {"D:\\Tools\\", "D:/Tools/"},
      {"/usr/bin/", "/usr/bin/"},
      {"a.b/c", ""},
      {"C:/x/y.exe.bak", ""},
      {"C:/x.exe/y", ""},
      {"C:/Program Files/Игры/Игра.exe", "C:/Program Files/Игры/Игра.exe"},
      {"Игра.exe", "Игра"},
      {"x.exe.exe", "x"},
      {"x .exe", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(AppKey(c.in), c.want) << c.in;
  // A key fed back in must not change. Stripping "x.exe.exe" only once would give "x.exe" and, on
  // the next pass, "x".
  for (const Case& c : cases) EXPECT_EQ(AppKey(AppKey(c.in)), AppKey(c.in)) << c.in;
}

TEST(Settings, AppsBecomeKeys) {
  Settings s = DefaultSettings();
  s.Apps = {"C:\\Games\\X\\Game.EXE", "Telegram.exe", "telegram", "   ", "D:\\Tools\\",
            "C:\\Docs\\readme.txt",   "Telegram"};
  Normalize(s);
  EXPECT_THAT(s.Apps, ElementsAre("C:/Games/X/Game.EXE", "Telegram", "telegram", "D:/Tools/"));
}

TEST(Settings, NormalizeIsIdempotent) {
  std::vector<Settings> inputs;
  inputs.push_back(Settings{});
  inputs.push_back(DefaultSettings());
  inputs.push_back(withMode("only"));
  Settings a;
  a.Rev = 1;
  a.ValveDirect = true;
  a.Mode = "all";
  // Six entries become five keys: the backslash and slash spellings of "C:/a/b.exe" meet, while
  // "c:/a/b.exe" differs by its drive letter. "dir\" becomes the folder "dir/".
  a.Apps = {"x.exe.EXE", " y .exe", "C:\\a\\b.exe", "c:/a/b.exe", "C:/a/b.exe", "dir\\"};
  // Revision 1 with ValveDirect in mode "all" adds steam and deadlock to these, so repeats, an
  // unknown ID and migrated presets are sorted out together.
  a.Presets = {"dota2", "dota2", "bogus", "riot"};
  a.DNSGuard = true;
  a.AutoConnect = true;
  inputs.push_back(a);
  Settings b = a;
  b.Rev = 7;  // a newer revision is brought back to 3
  b.Mode = "only";
  b.Selected = "";
  inputs.push_back(b);
  // Taken by value, so normalising does not alter the stored inputs.
  for (Settings s : inputs) {
    Normalize(s);
    Settings twice = s;
    Normalize(twice);
    EXPECT_EQ(twice, s) << SettingsJSON(s);
    // What is stored and read back normalises to the same record.
    Settings read;
    // The target is a zero record at revision 0. The "rev" in the text raises it to 3, and without
    // that Normalize would migrate and the guard and auto-connect of the last input would be lost.
    ASSERT_TRUE(DecodeSettings(SettingsFileJSON(s), read));
    Normalize(read);
    EXPECT_EQ(read, s);
  }
}

TEST(Settings, SelectedKeepsAnyText) {
  Settings s = DefaultSettings();
  // The ID is not looked up anywhere; only an empty text is replaced.
  s.Selected = "0123456789";
  Normalize(s);
  EXPECT_EQ(s.Selected, "0123456789");
  s.Selected = "";
  Normalize(s);
  EXPECT_EQ(s.Selected, "auto");
}

TEST(SettingsJSON, KeyOrderAndForms) {
  Settings d = DefaultSettings();
  EXPECT_EQ(SettingsJSON(d), R"({"selected":"auto","mode":"all","apps":[],"presets":["steam","deadlock"],)"
                             R"("valveDirect":true,"ruDirect":true,"dnsGuard":false,"autoConnect":false,)"
                             R"("autoUpdate":true,"rev":3})");
  EXPECT_EQ(SettingsFileJSON(d),
            "{\n  \"selected\": \"auto\",\n  \"mode\": \"all\",\n  \"apps\": [],\n"
            "  \"presets\": [\n    \"steam\",\n    \"deadlock\"\n  ],\n  \"valveDirect\": true,\n"
            "  \"ruDirect\": true,\n  \"dnsGuard\": false,\n  \"autoConnect\": false,\n"
            "  \"autoUpdate\": true,\n  \"rev\": 3\n}");
}

TEST(SettingsJSON, InvalidUTF8IsReplaced) {
  Settings s = DefaultSettings();
  s.Selected =
      "a\xff"
      "b";
  s.Apps = {"C:/\xc3(/x.exe"};
  std::string j;
  ASSERT_NO_THROW(j = SettingsJSON(s));
  EXPECT_NE(j.find("a\xef\xbf\xbd"
                   "b"),
            std::string::npos);
}

TEST(SettingsJSON, DecodeOverDefaults) {
  struct Case {
    const char* name;
    const char* text;
    std::function<void(Settings&)> want;  // applied to the defaults
  };
  const Case cases[] = {
      {"only mode", R"({"mode":"only"})",
       [](Settings& s) {
         s.Mode = "only";
         s.ValveDirect = false;
       }},
      {"unknown keys", R"({"colour":"red","apps":["a.exe"],"x":{"y":[1,2]}})", [](Settings& s) { s.Apps = {"a"}; }},
      {"wrong types keep the field and the rest is read",
       R"({"selected":5,"mode":["only"],"apps":"Telegram","presets":{"steam":1},"ruDirect":"no",)"
       R"("dnsGuard":true,"autoConnect":1,"autoUpdate":null,"rev":"3"})",
       [](Settings& s) { s.DNSGuard = true; }},
      {"null lists empty them", R"({"apps":null,"presets":null})",
       [](Settings& s) {
         s.Presets = {};
         s.ValveDirect = false;
       }},
      {"list elements of other types are dropped", R"({"apps":[1,null,"x.exe",{},[]],"presets":[true,"cs2"]})",
       [](Settings& s) {
         s.Apps = {"x"};
         s.Presets = {"steam", "cs2"};
       }},
      {"a fractional or huge revision is not a revision", R"({"rev":2.0,"autoConnect":true})",
       [](Settings& s) { s.AutoConnect = true; }},
      {"huge revision", R"({"rev":99999999999999999999,"autoConnect":true})",
       [](Settings& s) { s.AutoConnect = true; }},
      {"old revision migrates", R"({"rev":1,"autoConnect":true,"valveDirect":true,"presets":[]})", [](Settings&) {}},
      {"bad UTF-8 in a text is read as a replacement character",
       "{\"selected\":\"a\xff"
       "b\",\"apps\":[\"C:/\xc3(/x.exe\"],\"dnsGuard\":true}",
       [](Settings& s) {
         s.Selected =
             "a\xef\xbf\xbd"
             "b";
         s.Apps = {"C:/\xef\xbf\xbd(/x.exe"};
         s.DNSGuard = true;
       }},
      {"not an object", R"([1,2,3])", [](Settings&) {}},
      {"a bare text", R"("only")", [](Settings&) {}},
      {"null", "null", [](Settings&) {}},
  };
  for (const Case& c : cases) {
    Settings got = DefaultSettings();
    EXPECT_TRUE(DecodeSettings(std::string_view(c.text), got)) << c.name;
    Normalize(got);
    Settings want = DefaultSettings();
    c.want(want);
    Normalize(want);
    EXPECT_EQ(got, want) << c.name << "\n" << SettingsJSON(got);
  }
}

TEST(SettingsJSON, NotJSONChangesNothing) {
  // The third text holds a complete "mode" pair but lacks its closing brace. The field must not
  // change, so the whole text has to parse before anything is decoded.
  for (const char* text : {"", "{", "{\"mode\":\"only\"", "mode=only", "\xff\xfe"}) {
    Settings s = DefaultSettings();
    EXPECT_FALSE(DecodeSettings(std::string_view(text), s)) << text;
    EXPECT_EQ(s, DefaultSettings());
  }
}

TEST(SettingsJSON, HostileTextsChangeNothingAndCostLittle) {
  // A deep value followed by another key once overflowed the stack while the record was read.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // In the first text "mode" follows the deep value and must not be applied; the second only opens
  // objects and never closes them.
  for (const std::string& text : {R"({"apps":)" + deep + R"(,"mode":"only"})", std::string(100000, '{')}) {
    Settings s = DefaultSettings();
    EXPECT_FALSE(DecodeSettings(std::string_view(text), s));
    EXPECT_EQ(s, DefaultSettings());
  }

  // 100,000 keys read in linear time; the bound only catches the quadratic lookup of an ordered
  // object, which took seconds here.
  std::string many = "{";
  for (int i = 0; i < 100000; ++i) many += "\"x" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The one known key comes last, behind the 100,000 unknown ones, and also closes the list after
  // its trailing comma.
  many += R"("mode":"only"})";
  // Starts far above any real run, so the first measurement replaces it.
  std::chrono::nanoseconds took = std::chrono::hours(1);
  for (int run = 0; run < 3; ++run) {  // the best of three, so a busy machine does not fail it
    Settings s = DefaultSettings();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(DecodeSettings(std::string_view(many), s));
    took = std::min<std::chrono::nanoseconds>(took, std::chrono::steady_clock::now() - start);
    EXPECT_EQ(s.Mode, "only");
  }
  // A quadratic reader takes seconds here, a linear one a few milliseconds (the benchmark has the
  // figure); the bound only catches the blow-up, so a loaded two-core machine never fails it.
  EXPECT_LT(took, std::chrono::seconds(1));

  // A lone surrogate escape in one text is a replacement character, not a lost record.
  Settings t = DefaultSettings();
  EXPECT_TRUE(DecodeSettings(std::string_view(R"({"selected":"a\ud800","dnsGuard":true})"), t));
  EXPECT_EQ(t.Selected, "a\xEF\xBF\xBD");
  // The key after the damaged text was still read, so the rest of the record survived.
  EXPECT_TRUE(t.DNSGuard);
}

TEST(SettingsJSON, HugeListsNormalise) {
  Json j = Json::object();
  Json apps = Json::array();
  Json presets = Json::array();
  for (int i = 0; i < 20000; ++i) {
    // 20000 entries over 5000 names, so each path occurs four times.
    apps.push_back("C:\\Games\\g" + std::to_string(i % 5000) + ".exe");
    // Odd steps repeat one known ID 10000 times; even steps make 10000 different unknown ones.
    presets.push_back(i % 2 ? "dota2" : "junk" + std::to_string(i));
  }
  j["apps"] = apps;
  j["presets"] = presets;
  Settings s = DefaultSettings();
  DecodeSettings(j, s);
  Normalize(s);
  EXPECT_EQ(s.Apps.size(), 5000u);
  // "steam" was not in the list; it comes in as the need of "dota2".
  EXPECT_THAT(s.Presets, ElementsAre("steam", "dota2"));
}

TEST(Presets, Table) {
  const auto& t = PresetTable();
  std::vector<std::string> ids;
  for (const Preset& p : t) ids.push_back(p.ID);
  EXPECT_THAT(ids,
              ElementsAre("steam", "deadlock", "cs2", "dota2", "discord", "telegram", "battlenet", "epic", "riot"));

  const std::map<std::string, size_t> domainCounts = {{"steam", 8},     {"deadlock", 0}, {"cs2", 0},
                                                      {"dota2", 0},     {"discord", 5},  {"telegram", 3},
                                                      {"battlenet", 2}, {"epic", 2},     {"riot", 4}};
  std::set<std::string> allDomains;
  for (const Preset& p : t) {
    EXPECT_EQ(p.Domains.size(), domainCounts.at(p.ID)) << p.ID;
    EXPECT_FALSE(p.Procs.empty()) << p.ID;
    for (const std::string& proc : p.Procs) {
      EXPECT_EQ(AppKey(proc), proc) << "a preset process must already be a key: " << proc;
    }
    for (const std::string& d : p.Domains) {
      ASSERT_EQ(d.rfind("domain:", 0), 0u) << d;
      std::string host = d.substr(7);
      EXPECT_NE(host.find('.'), std::string::npos) << d;
      for (char ch : host) EXPECT_TRUE(islower(ch) || isdigit(ch) || ch == '.' || ch == '-') << d;
      EXPECT_TRUE(allDomains.insert(host).second) << "domain in two presets: " << d;
    }
    for (const std::string& n : p.Needs) EXPECT_TRUE(PresetByID(n).second) << n;
    EXPECT_EQ(p.Valve, p.ID == "steam" || !p.Needs.empty()) << p.ID;
  }
  EXPECT_FALSE(PresetByID("Steam").second);
  EXPECT_FALSE(PresetByID("").second);
  auto [cs2, ok] = PresetByID("cs2");
  ASSERT_TRUE(ok);
  EXPECT_EQ(cs2.Title, "Counter-Strike 2");
}

TEST(Presets, JSONLeavesInternalsOut) {
  const auto& all = PresetTable();
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(Dump(ToJson(all[0])), R"({"id":"steam","title":"Steam","note":"магазин, загрузки, друзья","valve":true})");
  EXPECT_EQ(Dump(ToJson(all[1])), R"({"id":"deadlock","title":"Deadlock","note":"только вместе со Steam",)"
                                  R"("needs":["steam"],"valve":true})");
  EXPECT_EQ(Dump(ToJson(all[8])), R"({"id":"riot","title":"Riot: Valorant, League"})");
}
