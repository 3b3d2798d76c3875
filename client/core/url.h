// A small generic-URL splitter for share links, with percent decoding and form-value query decoding.
// Pure; safe on any thread.
//
// Grammar: scheme ":" ["//" [userinfo "@"] host [":" port]] [path] ["?" query] ["#" fragment].
// The scheme is lower-cased; user, password, host, path and fragment are percent-decoded; a bad
// escape or a control character anywhere is an error. Errors are short fixed English texts that
// carry no piece of the link, not even the offending bytes (it may hold credentials).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/net/error.h"

namespace tervik::core {

struct URL {
  std::string scheme;    // lower case; empty when the text has none
  std::string opaque;    // what follows "scheme:" when it does not start with "/"
  bool hasUser = false;  // an "@" ended the user information (which may be empty)
  std::string user;
  bool hasPassword = false;  // the user information held a ":"
  std::string password;
  std::string host;  // host[:port] as written in the authority, decoded; IPv6 keeps its brackets
  std::string path;
  std::string rawQuery;  // after the first "?", undecoded
  std::string fragment;

  // The host without port and without IPv6 brackets.
  std::string hostname() const;
  std::string_view hostnameView() const;
  // The digits after the last ":" of host, "" when none.
  std::string port() const;
  std::string_view portView() const;
};

net::Result<URL> ParseURL(std::string_view raw);
// ParseURL into u, whose texts keep their room: a run of links parsed into one URL allocates only
// when a part outgrows what an earlier link needed. On an error u holds a part of the link.
net::Error ParseURLInto(std::string_view raw, URL& u);

enum class EscapeMode { Path, UserInfo, Host, Zone, Fragment, QueryComponent };
// Percent decoding under the rules of one URL component; "+" is a blank only in QueryComponent.
net::Result<std::string> Unescape(std::string_view s, EscapeMode mode);
// Unescape into out (replaced), keeping its room.
net::Error UnescapeInto(std::string_view s, EscapeMode mode, std::string& out);

// Query values as form values: pairs split at "&"; a pair with ";" or a bad escape is skipped; "+" is
// a blank; the first value of a repeated key wins.
class Query {
 public:
  Query() = default;
  explicit Query(std::string_view raw);
  // Reads raw in place of what was read before, keeping the room of the texts.
  void Assign(std::string_view raw);
  // The first value of key, "" when absent.
  const std::string& get(std::string_view key) const;
  bool has(std::string_view key) const;
  // The value of key when present and non-empty, else def.
  std::string getOr(std::string_view key, std::string_view def) const;
  // The number of distinct keys.
  size_t size() const;

 private:
  // The first used_ are the pairs in the order written (a hash map or a sorted list per link cost
  // more than the lookups); those past it are spare room.
  std::vector<std::pair<std::string, std::string>> values_;
  size_t used_ = 0;
  const std::pair<std::string, std::string>* find(std::string_view key) const;
};

}  // namespace tervik::core
