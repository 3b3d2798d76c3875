// Any bytes as a subscription body: decoding and parsing must not crash, every profile must encode
// as JSON (names with broken UTF-8 included), and redaction must cope with the same bytes. Run on a
// small stack, so handling of a link's JSON that recursed on its nesting would show.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "client/core/fuzz_stack.h"
#include "client/core/subscription.h"
#include "client/net/text.h"

namespace {

void one(std::string_view body) {
  auto links = tervik::core::Decode(body);
  // A body in clear is cut exactly where the shared white-space fields cut it.
  if (body.find("://") != std::string_view::npos) {
    std::vector<std::string> want;
    for (std::string_view f : tervik::net::Fields(body)) {
      if (f.find("://") != std::string_view::npos) want.emplace_back(f);
    }
    if (want != links) __builtin_trap();
  }
  auto [profiles, errors] = tervik::core::Parse(links);
  // The document path reads the same profiles and failures.
  auto [fromBody, bodyErrors] = tervik::core::ParseBody(body);
  if (!(fromBody == profiles) || bodyErrors != errors) __builtin_trap();
  if (profiles.size() + errors.size() > links.size()) __builtin_trap();
  std::unordered_set<std::string> ids;
  for (const auto& p : profiles) {
    if (!ids.insert(p.ID).second) __builtin_trap();
    (void)tervik::core::Dump(tervik::core::ToJson(p));
    (void)tervik::core::DumpIndented(tervik::core::ToJson(p.Public()));
  }
  (void)tervik::core::Groups(profiles);
  (void)tervik::core::Redact(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  tervik::core::fuzzing::OnSmallStack([&] { one(body); });
  return 0;
}
