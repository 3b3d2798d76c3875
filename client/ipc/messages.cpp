/*
 * Turns the socket's records into JSON and back. On the way out the ToJson functions build an
 * object key by key, the outer records calling the writers of the nested ones. On the way in
 * ParseRequest and ParseResponse parse the text within bounds and hand the object to the matching
 * reader. Writers and readers share only the key names, so a key renamed on one side alone is
 * silently lost on the other. Profiles are cut down to their public form in both directions.
 */
#include "client/ipc/messages.h"

#include <cstdint>

namespace tervik::ipc {
namespace {

using core::Read;
using core::ReadList;
using core::ReadRef;

// Decodes over a zero Settings, not over core::DefaultSettings(), so a key the peer left out
// arrives empty: {"mode":"only"} gives Mode "only" and Selected "".
core::Settings settingsFrom(const Json& j) {
  core::Settings s;
  core::DecodeSettings(j, s);
  return s;
}

// Only these five fields are read; others, such as Procs, stay as a new Preset has them.
core::Preset presetFrom(const Json& j) {
  core::Preset p;
  Read(j, "id", p.ID);
  Read(j, "title", p.Title);
  Read(j, "note", p.Note);
  Read(j, "needs", p.Needs);
  Read(j, "valve", p.Valve);
  return p;
}

// An empty vector gives [], so callers that want the key left out test for empty first. The same
// holds for strings below.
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

// Copying p.Public() rather than p keeps the outbound from entering the record at all.
Profile::Profile(const core::Profile& p, int64_t ping) : core::Profile(p.Public()), Ping(ping) {}

// The qualified name matters: a plain Public() would find this method again and recurse without
// end.
core::Profile Profile::Public() const { return core::Profile::Public(); }

// "op" is written even when empty, so a zero Request is {"op":""}. Settings goes by presence, not
// content: a zero Settings that is set is still written.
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

// The order of assignment is the order of keys in the text, which the tests compare exactly, so a
// new key belongs at its field's place.
Json ToJson(const Status& s) {
  Json j = Json::object();
  j["state"] = s.State;
  if (!s.Error.empty()) j["error"] = s.Error;
  // Only 0 means absent; a negative time such as -5 is written and reads back unchanged.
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

// Public() returns a core::Profile, so core::ToJson is given a record without the latency, and
// "ping" is added after the core keys. It is written for 0 and -1 too, as both carry a meaning.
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
  // Anything but an object gives the zero record, so the readers can be called on whatever value a
  // key or list element holds.
  if (!j.is_object()) return r;
  Read(j, "op", r.Op);
  Read(j, "sub", r.Sub);
  Read(j, "id", r.ID);
  ReadRef(j, "settings", r.Settings, settingsFrom);
  Read(j, "window", r.Window);
  return r;
}

Update UpdateFromJson(const Json& j) {
  Update u;
  if (!j.is_object()) return u;
  Read(j, "version", u.Version);
  Read(j, "notes", u.Notes);
  return u;
}

Current CurrentFromJson(const Json& j) {
  Current c;
  if (!j.is_object()) return c;
  Read(j, "id", c.ID);
  Read(j, "title", c.Title);
  Read(j, "proto", c.Proto);
  Read(j, "ping", c.Ping);
  Read(j, "auto", c.Auto);
  return c;
}

Status StatusFromJson(const Json& j) {
  Status s;
  if (!j.is_object()) return s;
  Read(j, "state", s.State);
  Read(j, "error", s.Error);
  Read(j, "since", s.Since);
  Read(j, "selected", s.Selected);
  Read(j, "version", s.Version);
  Read(j, "hasSub", s.HasSub);
  Read(j, "subUpdated", s.SubUpdated);
  Read(j, "profiles", s.Profiles);
  Read(j, "warnings", s.Warnings);
  Read(j, "valve", s.Valve);
  Read(j, "ipv6", s.IPv6);
  Read(j, "healthy", s.Healthy);
  ReadRef(j, "update", s.Update, UpdateFromJson);
  ReadRef(j, "current", s.Current, CurrentFromJson);
  Read(j, "exitIP", s.ExitIP);
  return s;
}

CheckItem CheckItemFromJson(const Json& j) {
  CheckItem c;
  if (!j.is_object()) return c;
  Read(j, "name", c.Name);
  Read(j, "result", c.Result);
  Read(j, "ok", c.OK);
  Read(j, "where", c.Where);
  return c;
}

Profile PipeProfileFromJson(const Json& j) {
  Profile p;
  if (!j.is_object()) return p;
  // The cast assigns the core part alone and leaves Ping to the next line. Public() is applied on
  // reading as well, so an "outbound" sent by a peer does not survive.
  static_cast<core::Profile&>(p) = core::ProfileFromJson(j).Public();
  Read(j, "ping", p.Ping);
  return p;
}

Response ResponseFromJson(const Json& j) {
  Response r;
  if (!j.is_object()) return r;
  Read(j, "ok", r.OK);
  Read(j, "error", r.Error);
  ReadRef(j, "status", r.Status, StatusFromJson);
  ReadList(j, "profiles", r.Profiles, PipeProfileFromJson);
  Read(j, "groups", r.Groups);
  ReadRef(j, "settings", r.Settings, settingsFrom);
  ReadList(j, "check", r.Check, CheckItemFromJson);
  Read(j, "text", r.Text);
  ReadList(j, "presets", r.Presets, presetFrom);
  return r;
}

// ok() is tested before the result is dereferenced. nullopt speaks only of the text's shape:
// {"op":5} still gives a Request, with Op empty, so the caller has to judge Op itself.
std::optional<Request> ParseRequest(std::string_view text) {
  auto j = core::ParseBounded(text);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  return RequestFromJson(*j);
}

// Accepts exactly the texts ParseRequest accepts; the fuzzer traps if the two ever disagree.
std::optional<Response> ParseResponse(std::string_view text) {
  auto j = core::ParseBounded(text);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  return ResponseFromJson(*j);
}

}  // namespace tervik::ipc
