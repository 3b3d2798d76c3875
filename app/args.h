// The program's command line and its built-in version.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tervik::app {

struct Args {
  bool tray = false;        // "--tray": start hidden
  bool relaunched = false;  // "--after X": started by Restart of an earlier instance
  int afterPid = 0;         // X when it is a decimal process id, else 0 (no wait)
  std::string socket;       // "--socket PATH": the service's socket, "" for the fixed path
  bool automation = false;  // "--automation": let a local WebDriver drive the page
};

// args are the arguments after the program name; unknown ones are ignored.
Args ParseArgs(const std::vector<std::string>& args);

// The cut of the version marker: a text longer than 14 bytes that begins with "tervik-version="
// loses that prefix; any other text stays.
std::string CutVersion(std::string_view marked);
// This build's version, the marker cut.
const std::string& BuiltVersion();

}  // namespace tervik::app
