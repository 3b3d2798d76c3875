#include "client/core/settings.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "client/net/text.h"

namespace tervik::core {

namespace {

// The comparison is exact, so "Steam" does not match "steam".
bool hasID(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// ".exe" in any letter case at the end of s (and s longer than nothing before it is allowed).
bool endsWithExe(std::string_view s) {
  // Without this the subtraction below would wrap for short names.
  if (s.size() < 4) return false;
  std::string_view ext = s.substr(s.size() - 4);
  // Setting bit 0x20 folds ASCII capitals to small letters; the dot is compared unchanged.
  return ext[0] == '.' && (ext[1] | 0x20) == 'e' && (ext[2] | 0x20) == 'x' && (ext[3] | 0x20) == 'e';
}

std::vector<Preset> makeTable() {
  std::vector<Preset> t;
  const char* withSteam = "только вместе со Steam";
  t.push_back(
      {"steam",
       "Steam",
       "магазин, загрузки, друзья",
       {"steam", "steamwebhelper", "steamservice", "steamerrorreporter", "GameOverlayUI"},
       {"domain:steampowered.com", "domain:steamcommunity.com", "domain:steamcontent.com", "domain:steamserver.net",
        "domain:steamstatic.com", "domain:valvesoftware.com", "domain:steamchat.com", "domain:steamusercontent.com"},
       {},
       true});
  t.push_back({"deadlock", "Deadlock", withSteam, {"deadlock", "project8"}, {}, {"steam"}, true});
  t.push_back({"cs2", "Counter-Strike 2", withSteam, {"cs2"}, {}, {"steam"}, true});
  t.push_back({"dota2", "Dota 2", withSteam, {"dota2"}, {}, {"steam"}, true});
  t.push_back({"discord",
               "Discord",
               "",
               {"Discord"},
               {"domain:discord.com", "domain:discord.gg", "domain:discordapp.com", "domain:discordapp.net",
                "domain:discord.media"},
               {},
               false});
  t.push_back({"telegram",
               "Telegram",
               "",
               {"Telegram"},
               {"domain:telegram.org", "domain:t.me", "domain:telegram.me"},
               {},
               false});
  t.push_back({"battlenet",
               "Battle.net",
               "",
               {"Battle.net", "Agent"},
               {"domain:battle.net", "domain:blizzard.com"},
               {},
               false});
  t.push_back({"epic",
               "Epic Games",
               "",
               {"EpicGamesLauncher", "EpicWebHelper"},
               {"domain:epicgames.com", "domain:unrealengine.com"},
               {},
               false});
  t.push_back({"riot",
               "Riot: Valorant, League",
               "",
               {"RiotClientServices", "RiotClientUx", "LeagueClient", "League of Legends", "VALORANT-Win64-Shipping"},
               {"domain:riotgames.com", "domain:leagueoflegends.com", "domain:riotcdn.net", "domain:playvalorant.com"},
               {},
               false});
  return t;
}

// The pointer leads into the static table and stays valid while the program runs; an unknown ID
// gives null.
const Preset* findPreset(std::string_view id) {
  for (const Preset& p : PresetTable()) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

}  // namespace

const std::vector<Preset>& PresetTable() {
  // Built on the first call, which the language makes safe across threads, and not changed
  // afterwards. The pointers and views taken from it depend on that.
  static const std::vector<Preset> table = makeTable();
  return table;
}

std::pair<Preset, bool> PresetByID(std::string_view id) {
  if (const Preset* p = findPreset(id)) return {*p, true};
  return {Preset{}, false};
}

Settings DefaultSettings() {
  Settings s;
  s.Selected = "auto";
  s.Mode = "all";
  s.Presets = {"steam", "deadlock"};
  s.RuDirect = true;
  s.AutoUpdate = true;
  // Set before Normalize, so that the migration steps do not treat fresh defaults as an old
  // record.
  s.Rev = kSettingsRev;
  Normalize(s);
  return s;
}

std::vector<std::string> presetsWithNeeds(const std::vector<std::string>& ids) {
  // The views point at strings of the table, not of ids. The set removes repeats: "dota2",
  // "steam", "dota2", "nope" ends as "steam", "dota2".
  std::set<std::string_view> want;
  for (const std::string& id : ids) {
    const Preset* p = findPreset(id);
    if (p == nullptr) continue;
    want.insert(p->ID);
    for (const std::string& n : p->Needs) want.insert(n);
  }
  std::vector<std::string> out;
  for (const Preset& p : PresetTable()) {
    if (want.count(p.ID) != 0) out.push_back(p.ID);
  }
  return out;
}

// Any mode other than the two exact words gives false.
bool valveDirect(const Settings& s) {
  bool steam = hasID(s.Presets, "steam");
  return (s.Mode == "all" && steam) || (s.Mode == "only" && !steam);
}

std::vector<std::string> valveProcs(const Settings& s) {
  std::vector<std::string> out;
  for (const Preset& p : PresetTable()) {
    if (!p.Valve) continue;
    bool chosen = hasID(s.Presets, p.ID);
    if ((s.Mode == "all" && chosen) || (s.Mode == "only" && !chosen)) {
      out.insert(out.end(), p.Procs.begin(), p.Procs.end());
    }
  }
  return out;
}

PresetMaterial PresetRules(const Settings& s) {
  PresetMaterial m;
  for (const std::string& id : s.Presets) {
    const Preset* p = findPreset(id);
    if (p == nullptr) continue;
    m.Procs.insert(m.Procs.end(), p->Procs.begin(), p->Procs.end());
    m.Domains.insert(m.Domains.end(), p->Domains.begin(), p->Domains.end());
  }
  return m;
}

std::string AppKey(std::string_view in) {
  std::string s(net::TrimSpace(in));
  if (s.empty()) return "";
  // Comes before the test for a slash, so that a Windows path is not taken for a process name.
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.find('/') == std::string::npos) {
    // A process name. Stripping until no ".exe" is left (trimming again each time) keeps the key
    // stable when it is fed back in, so a stored record normalises to itself.
    while (endsWithExe(s)) {
      s.resize(s.size() - 4);
      // Uncovers what the extension hid: "x .exe" becomes "x " and then "x".
      s = std::string(net::TrimSpace(s));
    }
    return s;
  }
  if (s.back() == '/') return s;  // a folder
  std::string_view base = std::string_view(s).substr(s.rfind('/') + 1);
  // The extension is the text from the last "." of the last element; only ".exe" is a program.
  auto dot = base.rfind('.');
  // Only the last element is searched, so the dot in "a.b/c" does not count.
  if (dot == std::string_view::npos) return "";
  return endsWithExe(base.substr(dot)) && base.size() - dot == 4 ? s : std::string();
}

// The order of the steps matters: the mode is repaired first because a migration step tests it,
// migrations read the old values before these are overwritten, and the presets are completed
// before ValveDirect is derived from them.
void Normalize(Settings& s) {
  if (s.Mode != "only") s.Mode = "all";

  if (s.Rev < 1) s.DNSGuard = false;
  if (s.Rev < 2) {
    // Here ValveDirect is still the value from the old record; it is carried over as the two
    // presets. Repeats this may create are removed below.
    if (s.ValveDirect && s.Mode == "all") {
      s.Presets.push_back("steam");
      s.Presets.push_back("deadlock");
    }
    s.AutoConnect = false;
  }
  if (s.Rev < 3) s.RuDirect = true;
  // Also brings a newer revision down to this one. Without it a second run would migrate again and
  // clear AutoConnect.
  s.Rev = kSettingsRev;

  s.Presets = presetsWithNeeds(s.Presets);
  // With mode "only" and just "cs2" chosen, the line above has added "steam", so this gives false;
  // in the other order it would give true.
  s.ValveDirect = valveDirect(s);

  if (s.Selected.empty()) s.Selected = "auto";

  std::vector<std::string> apps;
  std::unordered_set<std::string> seen;
  for (const std::string& a : s.Apps) {
    std::string k = AppKey(a);
    // The first of equal keys keeps its place. insert copies k, which leaves it free to be moved
    // below.
    if (k.empty() || !seen.insert(k).second) continue;
    apps.push_back(std::move(k));
  }
  s.Apps = std::move(apps);
}

Json ToJson(const Settings& s) {
  Json j = Json::object();
  j["selected"] = s.Selected;
  j["mode"] = s.Mode;
  j["apps"] = s.Apps;
  j["presets"] = s.Presets;
  j["valveDirect"] = s.ValveDirect;
  j["ruDirect"] = s.RuDirect;
  j["dnsGuard"] = s.DNSGuard;
  j["autoConnect"] = s.AutoConnect;
  j["autoUpdate"] = s.AutoUpdate;
  j["rev"] = s.Rev;
  return j;
}

std::string SettingsJSON(const Settings& s) { return Dump(ToJson(s)); }

std::string SettingsFileJSON(const Settings& s) { return DumpIndented(ToJson(s)); }

Json ToJson(const Preset& p) {
  Json j = Json::object();
  j["id"] = p.ID;
  j["title"] = p.Title;
  if (!p.Note.empty()) j["note"] = p.Note;
  if (!p.Needs.empty()) j["needs"] = p.Needs;
  if (p.Valve) j["valve"] = true;
  return j;
}

// Absent keys keep what s held, so the starting record decides about migration: over
// DefaultSettings a missing "rev" stays 3, over a zero record it stays 0 and Normalize migrates.
void DecodeSettings(const Json& j, Settings& s) {
  if (!j.is_object()) return;
  Read(j, "selected", s.Selected);
  Read(j, "mode", s.Mode);
  Read(j, "apps", s.Apps);
  Read(j, "presets", s.Presets);
  Read(j, "valveDirect", s.ValveDirect);
  Read(j, "ruDirect", s.RuDirect);
  Read(j, "dnsGuard", s.DNSGuard);
  Read(j, "autoConnect", s.AutoConnect);
  Read(j, "autoUpdate", s.AutoUpdate);
  Read(j, "rev", s.Rev);
}

bool DecodeSettings(std::string_view text, Settings& s) {
  auto j = ParseBounded(text);
  if (!j.ok()) return false;
  // Valid JSON that is not an object changes nothing here, yet the call still returns true.
  DecodeSettings(*j, s);
  return true;
}

}  // namespace tervik::core
