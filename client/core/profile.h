// Share links and the Profile record. Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "client/core/json.h"
#include "client/net/error.h"

namespace tervik::core {

using net::Error;
using net::Result;

struct Profile;

// A profile's engine outbound, kept as its compact JSON text (what Dump writes) rather than as a
// tree: a subscription holds thousands, and a tree costs an allocation per key and value. Frequent
// key runs are stored as single bytes below 0x20, which compact JSON never holds raw. The text is
// spliced into the engine configuration and the stored subscription as it stands.
//
// For the few callers that want a value: Json() gives a parsed copy, and operator[] turns it into
// an editable tree (kept until the next assignment). Const use is safe from many threads; editing
// is not.
class EngineOutbound {
 public:
  EngineOutbound() = default;  // the empty object
  explicit EngineOutbound(const Json& j);
  EngineOutbound(const EngineOutbound& o);
  EngineOutbound(EngineOutbound&&) noexcept = default;
  EngineOutbound& operator=(const EngineOutbound& o);
  EngineOutbound& operator=(EngineOutbound&&) noexcept = default;
  EngineOutbound& operator=(const Json& j);
  // A braced value, read as Json reads it ({{"protocol", "freedom"}} is an object).
  EngineOutbound& operator=(Json::initializer_list_t init) { return *this = Json(init); }

  // The compact text, as Dump would write Json().
  std::string Text() const;
  // Appends Text() to out without a copy in between.
  void AppendText(std::string& out) const;
  Json Value() const;
  operator Json() const { return Value(); }  // NOLINT: stands in for the value it used to be

  // An empty object or array (or nothing stored).
  bool empty() const;
  bool is_null() const;
  bool is_object() const;
  // The value has this member at its top level.
  bool contains(std::string_view key) const;
  // Editing: the stored text becomes a tree first.
  Json& operator[](const char* key) { return tree()[key]; }
  Json& operator[](const std::string& key) { return tree()[key]; }

  // Takes compact text that is exactly what Dump writes (no blanks, the same escapes, no repeated
  // keys), such as Text() of an earlier value, without reading it into a tree.
  void SetCompact(std::string_view text);

  // Bytes kept for it (the text is longer).
  size_t StoredSize() const { return size_; }

  friend bool operator==(const EngineOutbound& a, const EngineOutbound& b);
  friend bool operator==(const EngineOutbound& a, const Json& b) { return a.Value() == b; }
  friend void PrintTo(const EngineOutbound& o, std::ostream* os);

 private:
  Json& tree();
  std::string_view packed() const { return {data_.get(), size_}; }
  void setPacked(std::string_view compact);
  void store(std::string_view packed);
  friend class LinkParser;

  std::unique_ptr<char[]> data_;  // packed compact text; none for the empty object
  uint32_t size_ = 0;
  std::unique_ptr<Json> tree_;  // set while edited; then it is the value
};

// One server of the subscription. JSON keys in field order: id, name, title, proto, scheme, host,
// port, exit, unusable and outbound (both left out when empty).
struct Profile {
  std::string ID;
  std::string Name;
  std::string Title;
  std::string Proto;
  std::string Scheme;
  std::string Host;
  int Port = 0;
  bool Exit = false;
  // Why the engine would refuse this profile's outbound, or why it could never work (a Russian
  // fragment, outbound_check.h); empty when it can be used. Such a profile stays in the list, is
  // never chosen and never written into a configuration.
  std::string Unusable;
  EngineOutbound Outbound;  // holds the server's credentials; never leaves the service

  // A copy without the outbound object.
  Profile Public() const;

  friend bool operator==(const Profile&, const Profile&) = default;
};

Json ToJson(const Profile& p);
// Appends Dump(ToJson(p)) to out, without building the value.
void AppendJson(std::string& out, const Profile& p);
// Appends the JSON text of a string as Dump writes it (invalid UTF-8 replaced).
void AppendJsonString(std::string& out, std::string_view s);
// Reads what ToJson wrote; fields of the wrong type keep their zero value.
Profile ProfileFromJson(const Json& j);

// One share link to a profile (with Unusable set from the outbound's check): schemes "vless", "ss", "hysteria2" and
// "hy2" (compared in lower case). Errors are short English texts that stay inside the service: the URL splitter's own
// (which never repeat the link, as it holds credentials), "<scheme> link without host or port" (also for a port above
// 65535, which no engine would accept and which would break a configuration holding every profile), "unsupported
// scheme", "vless link without id", "vless extra: <reader's error>" (also "exceeded max depth" past 100 levels of
// nesting, so a hostile subscription cannot overflow a stack when the value is copied or written; numbers of the extra
// value that are whole, 1e3 or 1000.0 included, are integers, as the engine reads them), "ss link without credentials",
// "ss userinfo: not base64", "ss userinfo without password".
Result<Profile> ParseLink(std::string_view link);

// ParseLink for a run of links: the digest context is made once, not per link. One thread at a
// time.
class LinkParser {
 public:
  LinkParser();
  ~LinkParser();
  LinkParser(const LinkParser&) = delete;
  LinkParser& operator=(const LinkParser&) = delete;
  Result<Profile> Parse(std::string_view link);
  // Parse into p: every field is written on success; on an error p holds what it held or a part.
  Error ParseInto(std::string_view link, Profile& p);

 private:
  struct Scratch;
  std::string digest(std::string_view text);
  std::unique_ptr<Scratch> s_;
};

// Title and protocol label of a display name.
std::pair<std::string, std::string> splitName(std::string_view name, std::string_view scheme);
// Lenient base64 for Shadowsocks user information: trailing "=" removed, then the URL-safe and the
// standard alphabet without padding; "not base64" when neither decodes.
Result<std::string> b64(std::string_view s);

}  // namespace tervik::core
