// JSON with key order kept (records are written in their fixed key order).
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tervik::core {

using Json = nlohmann::ordered_json;

// Compact form; invalid UTF-8 becomes U+FFFD instead of throwing.
inline std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
// Indented by two blanks.
inline std::string DumpIndented(const Json& j) {
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tervik::core
