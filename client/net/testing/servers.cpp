#include "client/net/testing/servers.h"

#include <stdexcept>

namespace tervik::net::testing {

LoopbackServer::LoopbackServer(std::unique_ptr<httplib::Server> srv, std::string scheme)
    : srv_(std::move(srv)), scheme_(std::move(scheme)) {
  if (!srv_->is_valid()) throw std::runtime_error("test server: invalid setup");
  // Headers and body go out in separate writes; without this, small answers wait for the
  // client's delayed acknowledgement (about 40 ms each).
  srv_->set_tcp_nodelay(true);
  port_ = srv_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start() {
  if (thread_.joinable() || stopped_) return;
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  // stop() only acts on a running server, so make sure it is before anyone can call stop().
  while (!srv_->is_running()) std::this_thread::yield();
}

void LoopbackServer::stop() {
  // A server never started still holds its bound socket; running it briefly is how httplib closes it.
  if (stopped_) return;
  if (!thread_.joinable()) start();
  stopped_ = true;
  srv_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

HttpServer::HttpServer() : LoopbackServer(std::make_unique<httplib::Server>(), "http") {}

HttpsServer::HttpsServer(const TestCA& ca)
    : LoopbackServer(std::make_unique<httplib::SSLServer>(ca.certFile().c_str(), ca.keyFile().c_str()), "https") {}

}  // namespace tervik::net::testing
