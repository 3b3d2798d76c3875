// Helpers for the engine tests: a real Shadowsocks server, a TCP echo server, engine configurations
// and a look at which child processes are still around.
#pragma once

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/core/json.h"
#include "client/engine/core.h"
#include "client/net/testing/port.h"

namespace tervik::engine::testing {

// Debian's v2ray reading its configuration from standard input.
Launcher V2ray();
// The stand-in engine in one of its modes (see fake_engine_main.cpp).
Launcher Fake(const std::string& mode, const std::string& arg = "", const std::string& arg2 = "");
// The stand-in service program.
std::string HostProgram();

using net::testing::UnusedPort;

// Child processes of this test program that have not been reaped (zombies included), except those
// in `except`.
std::vector<int> Children(const std::set<int>& except = {});
bool Alive(int pid);  // true also for a zombie

// ss-server on 127.0.0.1 with a random password, killed and reaped by the destructor.
class SsServer {
 public:
  static constexpr const char* kMethod = "chacha20-ietf-poly1305";
  SsServer();
  ~SsServer();
  SsServer(const SsServer&) = delete;
  SsServer& operator=(const SsServer&) = delete;
  int port() const { return port_; }
  int pid() const { return pid_; }
  const std::string& password() const { return password_; }
  // A shadowsocks outbound to this server.
  tervik::core::Json Outbound(const std::string& tag) const;

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string password_;
};

// Echoes every byte back; one thread per connection. Stops and joins in the destructor.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A configuration with these outbounds and no rules of its own.
std::string Config(const std::vector<tervik::core::Json>& outbounds);
tervik::core::Json Freedom(const std::string& tag);
// A shadowsocks outbound to a loopback port that refuses connections for the life of the program.
tervik::core::Json DeadServer(const std::string& tag);

}  // namespace tervik::engine::testing
