/*
 * Reads the command line in one pass, where a later repeat of an option replaces the earlier
 * value, and provides the version text compiled into the program.
 */
#include "app/args.h"

#include <charconv>

#include "app/build_info.h"

namespace tervik::app {

Args ParseArgs(const std::vector<std::string>& args) {
  Args a;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& s = args[i];
    if (s == "--tray") {
      a.tray = true;
    } else if (s == "--automation") {
      // An option that needs a value but comes last fails its bounds test and is ignored.
      a.automation = true;
    } else if (s == "--socket" && i + 1 < args.size()) {
      a.socket = args[++i];
    } else if (s == "--after" && i + 1 < args.size()) {
      a.relaunched = true;
      const auto& v = args[++i];
      int pid = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), pid);
      // The whole value must be a positive number: "12ab" stops at 'a' and "-5" is below 1, so
      // both give 0.
      a.afterPid = (ec == std::errc() && p == v.data() + v.size() && pid > 0) ? pid : 0;
    }
  }
  return a;
}

std::string CutVersion(std::string_view marked) {
  constexpr std::string_view prefix = "tervik-version=";
  if (marked.size() > 14 && marked.substr(0, prefix.size()) == prefix) marked.remove_prefix(prefix.size());
  return std::string(marked);
}

const std::string& BuiltVersion() {
  // volatile keeps the marked text whole in the binary, where a plain search finds it.
  static volatile const char marker[] = "tervik-version=" TERVIK_APP_VERSION;
  static const std::string v = CutVersion(const_cast<const char*>(marker));
  return v;
}

}  // namespace tervik::app
