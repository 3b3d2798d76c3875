// Running processes: the full list, other VPN and proxy clients, and the programs worth showing.
//
// On Linux a process's Name is the base name of /proc/<pid>/exe's target and Path that target;
// kernel threads and processes whose executable cannot be read carry the name from
// /proc/<pid>/comm with an empty Path. All functions are safe for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/json.h"

namespace tervik::procs {

struct Proc {
  std::string Name;  // "name": executable file name with its own case (and ".exe" on Windows)
  std::string Path;  // "path", omitted when empty: full path of the executable
  int Pid = 0;       // in memory only; 0 in lists that do not come from the system
  friend bool operator==(const Proc&, const Proc&) = default;
};

void to_json(core::Json& j, const Proc& p);
void from_json(const core::Json& j, Proc& p);

// Every running process, in the system's order; empty when the list cannot be read.
std::vector<Proc> list();
// The executable's full path of process `pid`, "" when it cannot be read.
std::string path(int pid);
// The parent process id of `pid`, 0 when it cannot be read.
int parent(int pid);
// True when process `pid` was started by the calling process.
bool ownChild(int pid);

// A source of the process list. The daemon and the window take one so tests can hand in a fake
// list; Lister() or an empty function means the real list().
using Lister = std::function<std::vector<Proc>()>;

// Lower-case base names of other clients, compared whole (the proxy engine's own program is "xray").
const std::vector<std::string>& OtherClientNames();
// Lower-case names hidden from the program list (the Windows system programs and the client's own
// programs, under their Windows and Linux names).
const std::vector<std::string>& HiddenNames();

// File names of running other clients as listed, one per client (the first process found), with
// at most one ".exe" ending dropped for the comparison. Children of the calling process are not
// other clients: the service runs the proxy engine ("xray") itself.
std::vector<std::string> OtherClients(const std::vector<Proc>& procs);
std::vector<std::string> OtherClients(const Lister& lister = {});

// The first process of each lower-cased name, hidden ones left out, sorted by lower-cased name.
std::vector<Proc> Running(const std::vector<Proc>& procs);
std::vector<Proc> Running(const Lister& lister = {});

}  // namespace tervik::procs
