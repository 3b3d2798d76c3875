// A loopback TCP port that completes connections in the kernel and then never says a word (a peer
// that stalls every handshake); one implementation per platform (silent_linux.cpp,
// silent_windows.cpp).
#pragma once

namespace tervik::net::testing {

struct SilentPort {
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  int fd = -1;
  int port = 0;
};

}  // namespace tervik::net::testing
