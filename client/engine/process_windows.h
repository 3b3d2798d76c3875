// Windows command lines for the engine's child process. Internal to the engine package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tervik::engine {

// One argument as CommandLineToArgvW and the C runtime read it back: quoted when it has a blank, a
// quote or nothing at all; backslashes doubled only where a quote follows them.
std::wstring QuoteArgument(std::wstring_view arg);
// argv (UTF-8) as one command line: the program always quoted (no Windows path holds a quote),
// each argument by QuoteArgument.
std::wstring CommandLine(const std::vector<std::string>& argv);

}  // namespace tervik::engine
