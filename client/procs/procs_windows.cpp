// Placeholder until the Toolhelp side lands: no processes are listed.
#include "client/procs/procs.h"

namespace tervik::procs {

std::string path(int) { return ""; }

int parent(int) { return -1; }

bool ownChild(int) { return false; }

std::vector<Proc> list() { return {}; }

}  // namespace tervik::procs
