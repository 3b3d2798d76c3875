/*
 * Opens a listening TCP socket on loopback and holds it until destruction; nothing here accepts or
 * answers.
 */
#include <winsock2.h>

#include <gtest/gtest.h>

#include "client/net/iowait.h"
#include "client/net/testing/silent.h"

namespace tervik::net::testing {

SilentPort::SilentPort() {
  EXPECT_TRUE(StartSockets());
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(s, INVALID_SOCKET);
  // Zeroed, so the port is 0 and bind picks a free one, which getsockname then reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(s, 16), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  fd = static_cast<int>(s);
  port = ntohs(a.sin_port);
}

SilentPort::~SilentPort() { ::closesocket(static_cast<SOCKET>(fd)); }

}  // namespace tervik::net::testing
