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

// One share link to a profile: schemes "vless", "ss", "hysteria2" and "hy2" (compared in lower case).
// Errors are short English texts that stay inside the service: the URL splitter's own (which never
// repeat the link, as it holds credentials), "<scheme> link without host or port" (also for a port
// above 65535, which no engine would accept and which would break a configuration holding every
// profile), "unsupported scheme", "vless link without id", "vless extra: <reader's error>" (also
// "exceeded max depth" past 100 levels of nesting, so a hostile subscription cannot
// overflow a stack when the value is copied or written; numbers of the extra value that are whole,
// 1e3 or 1000.0 included, are integers, as the engine reads them),
// "ss link without credentials", "ss userinfo: not base64", "ss userinfo without password".
Result<Profile> ParseLink(std::string_view link);

// Title and protocol label of a display name.
std::pair<std::string, std::string> splitName(std::string_view name, std::string_view scheme);
// Lenient base64 for Shadowsocks user information: trailing "=" removed, then the URL-safe and the
// standard alphabet without padding; "not base64" when neither decodes.
Result<std::string> b64(std::string_view s);

}  // namespace tervik::core
