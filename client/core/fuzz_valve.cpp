// Any bytes as a relay answer: an error or IPv4 addresses, never a crash. Run on a small stack, so
// reading that recursed on the answer's nesting would show.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/core/fuzz_stack.h"
#include "client/core/valve.h"

namespace {

void one(std::string_view body) {
  auto r = tervik::core::ParseSDR(body);
  if (!r.ok()) {
    if (r.error().text().empty()) std::abort();
    return;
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  tervik::core::fuzzing::OnSmallStack([&] { one(body); });
  return 0;
}
