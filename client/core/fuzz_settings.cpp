// Any bytes as settings.json: decoding and normalisation never throw, a normalised record is
// stable, and the engine configuration can always be built from it. Run on a small stack, so
// reading that recursed on the input's nesting would show.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/core/config.h"
#include "client/core/fuzz_stack.h"
#include "client/core/settings.h"

using namespace tervik::core;

namespace {

void one(std::string_view text, size_t size) {
  Settings s = DefaultSettings();
  DecodeSettings(text, s);
  Normalize(s);
  Settings again = s;
  Normalize(again);
  if (!(again == s)) std::abort();

  static const Profile profile = [] {
    Profile p;
    p.ID = "0123456789";
    p.Outbound = {{"protocol", "freedom"}};
    return p;
  }();
  BuildInput in;
  in.Profiles = {profile};
  in.Settings = s;
  in.TUN = size % 2 == 0;
  in.Geo = size % 3 == 0;
  auto b = Build(in);
  if (!b.ok() || b->Target != "h-00") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzzing::OnSmallStack([&] { one(text, size); });
  return 0;
}
