/*
 * Turns a process list into two views, other known clients and programs to show, and converts a
 * Proc to and from JSON without its Pid. Both views compare lower-cased names and keep the first
 * process of each, in its own spelling. OtherClients keeps the order of the input, while Running
 * sorts. The overloads that take a Lister fetch the list and hand it to the ones that take a
 * vector.
 */
#include "client/procs/procs.h"

#include <algorithm>
#include <set>

#include "client/net/text.h"

namespace tervik::procs {

void to_json(core::Json& j, const Proc& p) {
  j = core::Json{{"name", p.Name}};
  if (!p.Path.empty()) j["path"] = p.Path;
}

// A missing key or a value of the wrong type leaves that field of p as it was instead of throwing.
void from_json(const core::Json& j, Proc& p) {
  if (!j.is_object()) return;
  if (auto it = j.find("name"); it != j.end() && it->is_string()) p.Name = it->get<std::string>();
  if (auto it = j.find("path"); it != j.end() && it->is_string()) p.Path = it->get<std::string>();
}

const std::vector<std::string>& OtherClientNames() {
  static const std::vector<std::string> names = {
      "incy",     "happ", "v2rayn",      "v2rayn-core",  "nekoray", "nekobox", "throne",  "hiddify",    "hiddifycli",
      "sing-box", "xray", "clash-verge", "verge-mihomo", "mihomo",  "clash",   "flclash", "amneziavpn", "outline",
  };
  return names;
}

// Running compares the whole name, so entries need their ".exe" here, unlike those in
// OtherClientNames.
const std::vector<std::string>& HiddenNames() {
  static const std::vector<std::string> names = {
      "[system process]", "system",
      "registry",         "smss.exe",
      "csrss.exe",        "wininit.exe",
      "services.exe",     "lsass.exe",
      "svchost.exe",      "fontdrvhost.exe",
      "winlogon.exe",     "dwm.exe",
      "conhost.exe",      "sihost.exe",
      "taskhostw.exe",    "runtimebroker.exe",
      "searchhost.exe",   "startmenuexperiencehost.exe",
      "ctfmon.exe",       "textinputhost.exe",
      "dllhost.exe",      "wmiprvse.exe",
      "spoolsv.exe",      "memory compression",
      "tervik.exe",       "tervik-service.exe",
      "msmpeng.exe",      "securityhealthservice.exe",
      "tervik",           "tervik-service",
  };
  return names;
}

// Calling an empty std::function would throw, so it is tested first.
static std::vector<Proc> listFrom(const Lister& lister) { return lister ? lister() : list(); }

std::vector<std::string> OtherClients(const std::vector<Proc>& procs) {
  const auto& table = OtherClientNames();
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : procs) {
    std::string base = net::ToLower(p.Name);
    // Dropped once only: "outline.exe.exe" becomes "outline.exe", which is not in the table.
    if (base.size() >= 4 && base.ends_with(".exe")) base.resize(base.size() - 4);
    if (std::find(table.begin(), table.end(), base) == table.end()) continue;
    // Comes before the insert into seen, so an own "xray" listed first does not hide a foreign
    // one.
    if (p.Pid > 0 && ownChild(p.Pid)) continue;  // our own engine
    if (seen.insert(base).second) out.push_back(p.Name);
  }
  return out;
}

std::vector<std::string> OtherClients(const Lister& lister) { return OtherClients(listFrom(lister)); }

std::vector<Proc> Running(const std::vector<Proc>& procs) {
  const auto& hidden = HiddenNames();
  std::vector<std::pair<std::string, Proc>> kept;  // lower-cased name, process
  std::set<std::string> seen;
  for (const auto& p : procs) {
    std::string low = net::ToLower(p.Name);
    if (std::find(hidden.begin(), hidden.end(), low) != hidden.end()) continue;
    if (seen.insert(low).second) kept.emplace_back(std::move(low), p);
  }
  // Keys compare byte by byte, so names starting with a non-ASCII letter follow the ASCII ones.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Proc> out;
  out.reserve(kept.size());
  for (auto& [low, p] : kept) out.push_back(std::move(p));
  return out;
}

std::vector<Proc> Running(const Lister& lister) { return Running(listFrom(lister)); }

}  // namespace tervik::procs
