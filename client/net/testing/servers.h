// Loopback HTTP and HTTPS servers for tests (cpp-httplib), each on a random 127.0.0.1 port and
// served by a thread of its own. Register handlers on server() and then call start(); the
// destructor stops the server and joins its thread. Handlers must return by themselves (a handler
// that stalls should wait on something the test releases), or the join waits for them.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "client/net/testing/testca.h"

namespace tervik::net::testing {

class LoopbackServer {
 public:
  virtual ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return *srv_; }
  // Binds (already done by the constructor) and serves from a thread; requests are accepted at once.
  void start();
  // Stops serving and joins the thread (the destructor does it too).
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string url() const;

 protected:
  LoopbackServer(std::unique_ptr<httplib::Server> srv, std::string scheme);

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::string scheme_;
  int port_ = 0;
  bool stopped_ = false;
  std::thread thread_;
};

class HttpServer : public LoopbackServer {
 public:
  HttpServer();
};

// Serves with the test CA's server certificate (trust ca.caFile() in the client).
class HttpsServer : public LoopbackServer {
 public:
  explicit HttpsServer(const TestCA& ca = TestCA::Shared());
};

}  // namespace tervik::net::testing
