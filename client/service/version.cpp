#include "client/service/version.h"

#include "client/service/build_config.h"

namespace tervik::service {

namespace {
constexpr std::string_view kMarker = "tervik-version=";
// Kept as one array so the marked text survives in the binary.
extern const char kMarked[];
const char kMarked[] = "tervik-version=" TERVIK_BUILD_VERSION;
}  // namespace

std::string cutVersion(std::string_view marked) {
  if (marked.size() > 14 && marked.substr(0, kMarker.size()) == kMarker) {
    return std::string(marked.substr(kMarker.size()));
  }
  return std::string(marked);
}

const std::string& version() {
  static const std::string v = cutVersion(kMarked);
  return v;
}

}  // namespace tervik::service
