/*
 * Passes the descriptor to close; Socket calls this only for non-negative values.
 */
#include <unistd.h>

#include "client/net/sock.h"

namespace tervik::net {

void CloseSocket(int s) { ::close(s); }

}  // namespace tervik::net
