// Any bytes from the geolocation service give a Place or an error, never a crash; a Place that
// parsed always has an address and a display text that is valid to build. Run on a small stack,
// so reading that recursed on the answer's nesting would show.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/core/fuzz_stack.h"
#include "client/engine/core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  tervik::core::fuzzing::OnSmallStack([&] {
    auto r = tervik::engine::ParseGeo(body);
    if (r.ok()) {
      if (r->IP.empty()) std::abort();
      (void)r->Text();
    } else if (r.error().text().empty()) {
      std::abort();
    }
  });
  return 0;
}
