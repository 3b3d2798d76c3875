// The records that cross the service's local socket, with their JSON forms.
//
// Writing: keys in field order; keys marked "omitted when empty" are left out for "", 0, false, a null
// reference or an empty list. Reading is tolerant (core::Read): a missing key keeps the zero value, a
// value of the wrong type leaves that field as it was, a list element of the wrong type is the
// element's zero value, unknown keys are ignored. Nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/json.h"
#include "client/core/profile.h"
#include "client/core/settings.h"

namespace tervik::ipc {

using core::Json;

// Client to service.
struct Request {
  std::string Op;                          // "op"
  std::string Sub;                         // "sub", omitted when empty
  std::string ID;                          // "id", omitted when empty
  std::optional<core::Settings> Settings;  // "settings", omitted when null
  std::string Window;                      // "window", omitted when empty: the desktop program's version
};

struct Update {
  std::string Version;  // "version"
  std::string Notes;    // "notes", omitted when empty

  friend bool operator==(const Update&, const Update&) = default;
};

// The profile that carries the traffic now; all five keys are always written.
struct Current {
  std::string ID;     // "id"
  std::string Title;  // "title"
  std::string Proto;  // "proto"
  int64_t Ping = 0;   // "ping", milliseconds; 0 when not measured
  bool Auto = false;  // "auto"

  friend bool operator==(const Current&, const Current&) = default;
};

struct Status {
  std::string State;                    // "state": "off", "connecting", "on" or "error"
  std::string Error;                    // "error", omitted when empty
  int64_t Since = 0;                    // "since", Unix seconds, omitted when 0
  std::string Selected;                 // "selected"
  std::string Version;                  // "version"
  bool HasSub = false;                  // "hasSub"
  int64_t SubUpdated = 0;               // "subUpdated", Unix seconds, omitted when 0
  int64_t Profiles = 0;                 // "profiles"
  std::vector<std::string> Warnings;    // "warnings", omitted when empty
  int64_t Valve = 0;                    // "valve"
  bool IPv6 = false;                    // "ipv6"
  bool Healthy = false;                 // "healthy"
  std::optional<ipc::Update> Update;    // "update", omitted when null
  std::optional<ipc::Current> Current;  // "current", omitted when null
  std::string ExitIP;                   // "exitIP", omitted when empty

  friend bool operator==(const Status&, const Status&) = default;
};

// One line of a checklist or a route check.
struct CheckItem {
  std::string Name;    // "name"
  std::string Result;  // "result"
  bool OK = false;     // "ok"
  std::string Where;   // "where", omitted when empty

  friend bool operator==(const CheckItem&, const CheckItem&) = default;
};

// A profile as it crosses the socket: the core profile's keys inline, then "ping". Only the public form
// is ever sent, so "outbound" never appears in its JSON.
struct Profile : core::Profile {
  int64_t Ping = 0;  // "ping": > 0 last latency in ms, -1 did not answer, 0 not measured

  Profile() = default;
  // The public form of p with the given latency.
  Profile(const core::Profile& p, int64_t ping);

  // The public core profile, without the latency.
  core::Profile Public() const;

  friend bool operator==(const Profile&, const Profile&) = default;
};

// Service to client.
struct Response {
  bool OK = false;                         // "ok"
  std::string Error;                       // "error", omitted when empty
  std::optional<ipc::Status> Status;       // "status", omitted when null
  std::vector<Profile> Profiles;           // "profiles", omitted when empty
  std::vector<std::string> Groups;         // "groups", omitted when empty
  std::optional<core::Settings> Settings;  // "settings", omitted when null
  std::vector<CheckItem> Check;            // "check", omitted when empty
  std::string Text;                        // "text", omitted when empty
  std::vector<core::Preset> Presets;       // "presets", omitted when empty
};

Json ToJson(const Request& r);
Json ToJson(const Response& r);
Json ToJson(const Status& s);
Json ToJson(const Current& c);
Json ToJson(const Update& u);
Json ToJson(const CheckItem& c);
Json ToJson(const Profile& p);

Request RequestFromJson(const Json& j);
Response ResponseFromJson(const Json& j);
Status StatusFromJson(const Json& j);
Current CurrentFromJson(const Json& j);
Update UpdateFromJson(const Json& j);
CheckItem CheckItemFromJson(const Json& j);
Profile PipeProfileFromJson(const Json& j);

// A message as it comes off the socket, read with core::ParseBounded (linear in its size, nesting
// bounded by core::kMaxJsonDepth, bad text read as U+FFFD): nullopt unless it is one JSON object.
std::optional<Request> ParseRequest(std::string_view text);
std::optional<Response> ParseResponse(std::string_view text);

}  // namespace tervik::ipc
