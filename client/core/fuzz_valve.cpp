// Any bytes as a relay answer: an error or IPv4 addresses, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/core/valve.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = tervik::core::ParseSDR(body);
  if (!r.ok()) {
    if (r.error().text().empty()) std::abort();
    return 0;
  }
  if (r->empty()) std::abort();
  for (const std::string& a : *r) {
    uint32_t ip;
    if (!tervik::core::ParseIPv4(a, ip) || tervik::core::IPv4String(ip) != a) std::abort();
  }
  auto nets = tervik::core::ValveNets(*r);
  if (nets.size() < tervik::core::ValveBuiltin().size()) std::abort();
  for (size_t i = 1; i < nets.size(); ++i) {
    if (nets[i - 1].addr > nets[i].addr) std::abort();
  }
  tervik::core::PrefixStrings(nets);
  return 0;
}
