// tervikctl: the service driven from a shell. One command line, one exchange over the service's
// socket, a readable answer (or the answer's JSON with --json) and an exit code a script can test.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "client/ipc/messages.h"
#include "client/net/context.h"
#include "client/net/error.h"

namespace tervik::ctl {

inline constexpr int kExitOK = 0;
// A failed answer (OK false, a connect that did not come up) or no answer at all.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// One exchange with the service at socket; the program passes ipc::Call, tests their own.
using Caller =
    std::function<net::Result<ipc::Response>(const net::Context&, const ipc::Request&, const std::string& socket)>;

// The limit of the whole exchange for an op, the same as the desktop program's: 120 s for the ops
// that connect or run a checklist or report, 75 s for measurements, downloads and the route check,
// 15 s for the rest.
net::Duration Limit(std::string_view op);

// A parsed command line.
struct Invocation {
  bool help = false;
  bool json = false;
  std::string socket;
  std::string command;  // "status", "servers", ...
  std::string arg;      // the ID of "select", the address of "sub"
};

// Reads the words after the program name. Options may stand anywhere: "--json", "--socket PATH"
// (or "--socket=PATH"), "-h" or "--help"; "--" ends them. The error is a Russian sentence for the
// usage text.
net::Result<Invocation> Parse(const std::vector<std::string>& args, const std::string& defaultSocket);

// The request a command sends; window is the version put in every request, as the desktop program
// does, so the checklist compares it with the service's.
ipc::Request RequestFor(const Invocation& inv, const std::string& window);

std::string Usage();

// The readable forms. Texts from the service are shown with terminal control characters replaced
// (a profile name comes from the subscription, and an escape sequence in it must not drive the
// user's terminal).
std::string FormatStatus(const ipc::Status& s);
std::string FormatServers(const ipc::Response& r);
std::string FormatCheck(const std::vector<ipc::CheckItem>& items);

// C0 controls (but line feeds and tabs when keepLines), DEL, the C1 controls, the bidi overrides,
// isolates and marks and the line and paragraph separators become "?".
std::string Printable(std::string_view s, bool keepLines = false);

// Compact JSON with DEL and the characters Printable replaces written as \u escapes: the same
// answer for a program, nothing a terminal obeys.
std::string TerminalJSON(std::string_view dumped);

// Runs one command line and gives the exit code: the answer on out, error texts on err.
int Run(const std::vector<std::string>& args, const Caller& call, std::ostream& out, std::ostream& err,
        const std::string& window, const std::string& defaultSocket);

}  // namespace tervik::ctl
