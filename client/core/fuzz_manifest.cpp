// Any bytes as a manifest answer: an error or a manifest, never a crash; a parsed manifest goes
// through the signed message, verification (which must fail without the key's signature) and the
// version order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/core/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = tervik::core::ParseManifest(body);
  if (!r.ok()) {
    if (r.error().text().empty()) std::abort();
    return 0;
  }
  const tervik::core::Manifest& m = *r;
  std::string signed_ = m.Signed();
  if (signed_.rfind(tervik::core::kSignedHeader, 0) != 0) std::abort();
  // A fixed key nobody holds the private half of: nothing the fuzzer writes may verify.
  static const std::string key(32, '\x5a');
  if (m.Verify(key, "tervik.example").ok()) std::abort();
  if (m.Verify("", "tervik.example").ok()) std::abort();
  // The order is strict: a version is never newer than itself, and never both ways.
  if (tervik::core::Newer(m.Version, m.Version)) std::abort();
  if (tervik::core::Newer(m.Version, m.Notes) && tervik::core::Newer(m.Notes, m.Version)) std::abort();
  std::string out = tervik::core::Dump(tervik::core::ToJson(m));
  if (out.size() <= tervik::core::kMaxManifestBody) {
    auto again = tervik::core::ParseManifest(out);
    if (!again.ok() || !(*again == m)) std::abort();
  }
  return 0;
}
