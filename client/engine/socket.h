// Loopback sockets towards the engine's inbounds. Every wait honours the context (deadline and
// cancellation). Internal to the engine package.
#pragma once

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>

#include "client/engine/core.h"
#include "client/net/sync.h"

namespace tervik::engine {

// A loopback port that is free right now (the engine binds it a moment later).
Result<int> FreePort();

// The ports FreePort gave out lately. The kernel may hand out a port it just gave again, and two
// engines started at once must not be told the same one.
class RecentPorts {
 public:
  // Whether `port` may go out on this attempt (after 50 attempts any may); noted when it may.
  bool take(int port, int attempt) EXCLUDES(mu_) {
    net::MutexLock l(mu_);
    if (attempt < 50 && std::find(ports_.begin(), ports_.end(), port) != ports_.end()) return false;
    ports_.push_back(port);
    if (ports_.size() > kKept) ports_.pop_front();
    return true;
  }

 private:
  static constexpr size_t kKept = 512;
  net::Mutex mu_;
  std::deque<int> ports_ GUARDED_BY(mu_);
};
// A TCP connection to 127.0.0.1:port, connected under ctx.
Result<Conn> ConnectLoopback(const Context& ctx, int port);
Error SendAll(const Context& ctx, const Conn& c, std::string_view data);
// Exactly len bytes, or an error (the peer closing early is one).
Error RecvExact(const Context& ctx, const Conn& c, unsigned char* buf, size_t len);
// The address bytes of an IP literal (4 or 16), "" for anything else.
std::string IPBytes(const std::string& host);

}  // namespace tervik::engine
