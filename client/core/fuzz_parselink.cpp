// Any bytes as one share link: parsing must not crash, and every profile must encode as JSON. Run on
// a small stack, so handling of an xhttp extra value that recursed on its nesting would show.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/core/fuzz_stack.h"
#include "client/core/outbound_check.h"
#include "client/core/profile.h"

namespace {

void one(std::string_view link) {
  auto r = tervik::core::ParseLink(link);
  if (r.ok()) {
    const auto& p = *r;
    if (p.ID.size() != 10 || p.Port <= 0 || p.Port > 65535 || p.Host.empty()) __builtin_trap();
    std::string full = tervik::core::Dump(tervik::core::ToJson(p));
    std::string pub = tervik::core::Dump(tervik::core::ToJson(p.Public()));
    if (pub.find("\"outbound\"") != std::string::npos) __builtin_trap();
    // What was written reads back to the same record (names may lose broken UTF-8 on the way).
    auto back = tervik::core::ParseBounded(full);
    if (!back.ok()) __builtin_trap();
    auto again = tervik::core::ProfileFromJson(*back);
    if (again.ID != p.ID || again.Port != p.Port || again.Exit != p.Exit) __builtin_trap();
    // A profile the check let through is let through again when read back from the store.
    if (p.Unusable.empty() && !tervik::core::CheckOutbound(p.Outbound.Value()).empty()) __builtin_trap();
    if (again.Unusable != p.Unusable) __builtin_trap();
  } else if (r.error().text().empty()) {
    __builtin_trap();
  }
  (void)tervik::core::b64(link);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view link(reinterpret_cast<const char*>(data), size);
  tervik::core::fuzzing::OnSmallStack([&] { one(link); });
  return 0;
}
