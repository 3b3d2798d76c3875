// The user's routing choices (Settings), their normalisation, and the fixed table of presets.
// All functions are pure except Normalize, which changes only the record it is given; the preset
// table is read-only and safe to read from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/core/json.h"

namespace tervik::core {

// JSON keys in field order: selected, mode, apps, presets, valveDirect, ruDirect, dnsGuard,
// autoConnect, autoUpdate, rev. A value-initialised record is the zero record (revision 0), which
// Normalize migrates; DefaultSettings gives the product defaults.
struct Settings {
  std::string Selected;              // profile ID or "auto"
  std::string Mode;                  // "all" or "only" after Normalize
  std::vector<std::string> Apps;     // app keys (see AppKey)
  std::vector<std::string> Presets;  // preset IDs in table order
  bool ValveDirect = false;          // derived by Normalize, never taken from the user
  bool RuDirect = false;
  bool DNSGuard = false;
  bool AutoConnect = false;
  bool AutoUpdate = false;
  int Rev = 0;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The revision that Normalize always leaves.
inline constexpr int kSettingsRev = 3;

// One ready-made choice of programs and domains. JSON keys: id, title, note (left out when empty),
// needs (left out when empty), valve (left out when false); Procs and Domains never leave the
// program.
struct Preset {
  std::string ID;
  std::string Title;
  std::string Note;
  std::vector<std::string> Procs;    // process names without ".exe"
  std::vector<std::string> Domains;  // "domain:" + registered domain
  std::vector<std::string> Needs;    // preset IDs chosen together with this one
  bool Valve = false;                // part of the Valve game network
};

// Normalised defaults: "auto", mode "all", presets steam and deadlock, Russian sites direct,
// auto-update on, revision 3.
Settings DefaultSettings();

// Repairs and migrates the record in place. Idempotent.
void Normalize(Settings& s);

// The key under which a program is chosen: a process name without ".exe", a full ".exe" path with
// forward slashes, or a folder path ending in "/". Empty when the input cannot be a program.
std::string AppKey(std::string_view pathOrName);

// The fixed, ordered table of the nine presets.
const std::vector<Preset>& PresetTable();

// The preset of that ID, and whether it exists.
std::pair<Preset, bool> PresetByID(std::string_view id);

// Process names and domain rules of the chosen presets, preset by preset in the order of Presets,
// repeats kept. Unknown IDs contribute nothing.
struct PresetMaterial {
  std::vector<std::string> Procs;
  std::vector<std::string> Domains;
};
PresetMaterial PresetRules(const Settings& s);

// Whether Valve traffic goes around the tunnel: mode "all" with steam chosen, or mode "only"
// without it.
bool valveDirect(const Settings& s);

// Process names of the Valve presets that go direct: chosen ones in mode "all", unchosen ones in
// mode "only"; in table order.
std::vector<std::string> valveProcs(const Settings& s);

// Chosen IDs plus one level of needs, rebuilt in table order.
std::vector<std::string> presetsWithNeeds(const std::vector<std::string>& ids);

// JSON forms. The record keeps its key order; invalid UTF-8 becomes U+FFFD.
Json ToJson(const Settings& s);
std::string SettingsJSON(const Settings& s);      // compact
std::string SettingsFileJSON(const Settings& s);  // indented by two blanks (settings.json)
Json ToJson(const Preset& p);                     // without Procs and Domains

// Decodes a JSON value of any shape over the record: unknown keys are ignored, absent keys and
// values of the wrong type leave their field as it was, what was decoded stays. Never throws.
void DecodeSettings(const Json& j, Settings& s);
// The same from text, read with ParseBounded: text that is not JSON, or nests deeper than
// kMaxJsonDepth, changes nothing and gives false. Bad UTF-8 and lone surrogate escapes inside a
// text are read as U+FFFD.
bool DecodeSettings(std::string_view text, Settings& s);
// Texts are texts here, never JSON strings (a Json can be made from either).
inline bool DecodeSettings(const std::string& text, Settings& s) { return DecodeSettings(std::string_view(text), s); }
inline bool DecodeSettings(const char* text, Settings& s) { return DecodeSettings(std::string_view(text), s); }

}  // namespace tervik::core
