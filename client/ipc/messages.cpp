#include "client/ipc/messages.h"

#include <cstdint>
#include <limits>

namespace tervik::ipc {
namespace {

// Tolerant field readers: the field changes only when the key is there with a value of the right type.
void read(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) out = it->get<std::string>();
}

void read(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_boolean()) out = it->get<bool>();
}

void read(const Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return;
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return;
  out = it->get<int64_t>();
}

void read(const Json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) {
    out.clear();
    return;
  }
  if (!it->is_array()) return;
  std::vector<std::string> v;
  for (const auto& e : *it) {
    if (!e.is_string()) return;
    v.push_back(e.get<std::string>());
  }
  out = std::move(v);
}

// A list of records: each element must be an object.
template <class T, class F>
void readList(const Json& j, const char* key, std::vector<T>& out, F decode) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) {
    out.clear();
    return;
  }
  if (!it->is_array()) return;
  std::vector<T> v;
  for (const auto& e : *it) {
    if (!e.is_object()) return;
    v.push_back(decode(e));
  }
  out = std::move(v);
}

// A reference to a record: null clears it, an object decodes into a fresh zero record.
template <class T, class F>
void readRef(const Json& j, const char* key, std::optional<T>& out, F decode) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) {
    out.reset();
  } else if (it->is_object()) {
    out = decode(*it);
  }
}

core::Settings settingsFrom(const Json& j) {
  core::Settings s;
  core::DecodeSettings(j, s);
  return s;
}

core::Preset presetFrom(const Json& j) {
  core::Preset p;
  read(j, "id", p.ID);
  read(j, "title", p.Title);
  read(j, "note", p.Note);
  read(j, "needs", p.Needs);
  read(j, "valve", p.Valve);
  return p;
}

template <class T, class F>
Json list(const std::vector<T>& v, F encode) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(encode(e));
  return a;
}

Json strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

Profile::Profile(const core::Profile& p, int64_t ping) : core::Profile(p.Public()), Ping(ping) {}

core::Profile Profile::Public() const { return core::Profile::Public(); }

Json ToJson(const Request& r) {
  Json j = Json::object();
  j["op"] = r.Op;
  if (!r.Sub.empty()) j["sub"] = r.Sub;
  if (!r.ID.empty()) j["id"] = r.ID;
  if (r.Settings) j["settings"] = core::ToJson(*r.Settings);
  if (!r.Window.empty()) j["window"] = r.Window;
  return j;
}

Json ToJson(const Update& u) {
  Json j = Json::object();
  j["version"] = u.Version;
  if (!u.Notes.empty()) j["notes"] = u.Notes;
  return j;
}

Json ToJson(const Current& c) {
  Json j = Json::object();
  j["id"] = c.ID;
  j["title"] = c.Title;
  j["proto"] = c.Proto;
  j["ping"] = c.Ping;
  j["auto"] = c.Auto;
  return j;
}

Json ToJson(const Status& s) {
  Json j = Json::object();
  j["state"] = s.State;
  if (!s.Error.empty()) j["error"] = s.Error;
  if (s.Since != 0) j["since"] = s.Since;
  j["selected"] = s.Selected;
  j["version"] = s.Version;
  j["hasSub"] = s.HasSub;
  if (s.SubUpdated != 0) j["subUpdated"] = s.SubUpdated;
  j["profiles"] = s.Profiles;
  if (!s.Warnings.empty()) j["warnings"] = strings(s.Warnings);
  j["valve"] = s.Valve;
  j["ipv6"] = s.IPv6;
  j["healthy"] = s.Healthy;
  if (s.Update) j["update"] = ToJson(*s.Update);
  if (s.Current) j["current"] = ToJson(*s.Current);
  if (!s.ExitIP.empty()) j["exitIP"] = s.ExitIP;
  return j;
}

Json ToJson(const CheckItem& c) {
  Json j = Json::object();
  j["name"] = c.Name;
  j["result"] = c.Result;
  j["ok"] = c.OK;
  if (!c.Where.empty()) j["where"] = c.Where;
  return j;
}

Json ToJson(const Profile& p) {
  // Only the public form crosses the socket, whatever the record holds.
  Json j = core::ToJson(p.Public());
  j.erase("outbound");
  j["ping"] = p.Ping;
  return j;
}

Json ToJson(const Response& r) {
  Json j = Json::object();
  j["ok"] = r.OK;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.Status) j["status"] = ToJson(*r.Status);
  if (!r.Profiles.empty()) j["profiles"] = list(r.Profiles, [](const Profile& p) { return ToJson(p); });
  if (!r.Groups.empty()) j["groups"] = strings(r.Groups);
  if (r.Settings) j["settings"] = core::ToJson(*r.Settings);
  if (!r.Check.empty()) j["check"] = list(r.Check, [](const CheckItem& c) { return ToJson(c); });
  if (!r.Text.empty()) j["text"] = r.Text;
  if (!r.Presets.empty()) j["presets"] = list(r.Presets, [](const core::Preset& p) { return core::ToJson(p); });
  return j;
}

Request RequestFromJson(const Json& j) {
  Request r;
  if (!j.is_object()) return r;
  read(j, "op", r.Op);
  read(j, "sub", r.Sub);
  read(j, "id", r.ID);
  readRef(j, "settings", r.Settings, settingsFrom);
  read(j, "window", r.Window);
  return r;
}

Update UpdateFromJson(const Json& j) {
  Update u;
  if (!j.is_object()) return u;
  read(j, "version", u.Version);
  read(j, "notes", u.Notes);
  return u;
}

Current CurrentFromJson(const Json& j) {
  Current c;
  if (!j.is_object()) return c;
  read(j, "id", c.ID);
  read(j, "title", c.Title);
  read(j, "proto", c.Proto);
  read(j, "ping", c.Ping);
  read(j, "auto", c.Auto);
  return c;
}

Status StatusFromJson(const Json& j) {
  Status s;
  if (!j.is_object()) return s;
  read(j, "state", s.State);
  read(j, "error", s.Error);
  read(j, "since", s.Since);
  read(j, "selected", s.Selected);
  read(j, "version", s.Version);
  read(j, "hasSub", s.HasSub);
  read(j, "subUpdated", s.SubUpdated);
  read(j, "profiles", s.Profiles);
  read(j, "warnings", s.Warnings);
  read(j, "valve", s.Valve);
  read(j, "ipv6", s.IPv6);
  read(j, "healthy", s.Healthy);
  readRef(j, "update", s.Update, UpdateFromJson);
  readRef(j, "current", s.Current, CurrentFromJson);
  read(j, "exitIP", s.ExitIP);
  return s;
}

CheckItem CheckItemFromJson(const Json& j) {
  CheckItem c;
  if (!j.is_object()) return c;
  read(j, "name", c.Name);
  read(j, "result", c.Result);
  read(j, "ok", c.OK);
  read(j, "where", c.Where);
  return c;
}

Profile PipeProfileFromJson(const Json& j) {
  Profile p;
  if (!j.is_object()) return p;
  static_cast<core::Profile&>(p) = core::ProfileFromJson(j).Public();
  read(j, "ping", p.Ping);
  return p;
}

Response ResponseFromJson(const Json& j) {
  Response r;
  if (!j.is_object()) return r;
  read(j, "ok", r.OK);
  read(j, "error", r.Error);
  readRef(j, "status", r.Status, StatusFromJson);
  readList(j, "profiles", r.Profiles, PipeProfileFromJson);
  read(j, "groups", r.Groups);
  readRef(j, "settings", r.Settings, settingsFrom);
  readList(j, "check", r.Check, CheckItemFromJson);
  read(j, "text", r.Text);
  readList(j, "presets", r.Presets, presetFrom);
  return r;
}

}  // namespace tervik::ipc
