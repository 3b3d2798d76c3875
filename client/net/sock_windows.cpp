/*
 * Closes through Winsock after converting the int Socket holds to SOCKET.
 */
#include <winsock2.h>

#include "client/net/sock.h"

namespace tervik::net {

void CloseSocket(int s) { ::closesocket(static_cast<SOCKET>(s)); }

}  // namespace tervik::net
