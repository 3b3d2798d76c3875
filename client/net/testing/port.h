// A loopback TCP port for a test's own server or for one that must find nobody there.
#pragma once

namespace tervik::net::testing {

// A port on 127.0.0.1 that nobody listens on at the moment (Linux).
int UnusedPort();

}  // namespace tervik::net::testing
