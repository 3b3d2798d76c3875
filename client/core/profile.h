// Share links and the Profile record. Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "client/core/json.h"
#include "client/net/error.h"

namespace tervik::core {

using net::Error;
using net::Result;

// One server of the subscription. JSON keys in field order: id, name, title, proto, scheme, host,
// port, exit, outbound (left out when empty).
struct Profile {
  std::string ID;
  std::string Name;
  std::string Title;
  std::string Proto;
  std::string Scheme;
  std::string Host;
  int Port = 0;
  bool Exit = false;
  Json Outbound = Json::object();  // holds the server's credentials; never leaves the service

  // A copy without the outbound object.
  Profile Public() const;

  friend bool operator==(const Profile&, const Profile&) = default;
};

Json ToJson(const Profile& p);
// Reads what ToJson wrote; fields of the wrong type keep their zero value.
Profile ProfileFromJson(const Json& j);

// One share link to a profile. See the builders for the accepted schemes.
Result<Profile> ParseLink(std::string_view link);

// Title and protocol label of a display name.
std::pair<std::string, std::string> splitName(std::string_view name, std::string_view scheme);
// Lenient base64 for Shadowsocks user information.
Result<std::string> b64(std::string_view s);

}  // namespace tervik::core
