// Any bytes as one share link: parsing must not crash, and every profile must encode as JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/core/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view link(reinterpret_cast<const char*>(data), size);
  auto r = tervik::core::ParseLink(link);
  if (r.ok()) {
    const auto& p = *r;
    if (p.ID.size() != 10 || p.Port <= 0 || p.Port > 65535 || p.Host.empty()) __builtin_trap();
    std::string full = tervik::core::Dump(tervik::core::ToJson(p));
    std::string pub = tervik::core::Dump(tervik::core::ToJson(p.Public()));
    if (pub.find("\"outbound\"") != std::string::npos) __builtin_trap();
    // What was written reads back to the same record (names may lose broken UTF-8 on the way).
    auto back = tervik::core::ProfileFromJson(tervik::core::Json::parse(full));
    if (back.ID != p.ID || back.Port != p.Port || back.Exit != p.Exit) __builtin_trap();
  } else if (r.error().text().empty()) {
    __builtin_trap();
  }
  (void)tervik::core::b64(link);
  return 0;
}
