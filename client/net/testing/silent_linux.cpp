/*
 * Listens on loopback but never calls accept, so clients connect through the backlog and then hear
 * nothing.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/net/testing/silent.h"

namespace tervik::net::testing {

SilentPort::SilentPort() {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The port was left zero for bind, so this is the one the kernel chose.
  port = ntohs(a.sin_port);
}

SilentPort::~SilentPort() { ::close(fd); }

}  // namespace tervik::net::testing
