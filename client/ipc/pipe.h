// The service's local socket: one exchange per connection, one compact JSON value and a line feed each
// way. The service listens and serves; the desktop program (and the service's own "off") calls.
//
// Access: the socket file is world-connectable (0666); the peer's credentials decide. A peer that the
// check refuses is closed without an answer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "client/ipc/messages.h"
#include "client/net/context.h"
#include "client/net/error.h"

namespace tervik::ipc {

using net::Context;
using net::Error;
using net::Result;

// Where the service listens by default.
inline constexpr const char* kSocketPath = "/run/tervik.sock";

// The only error Call gives when it cannot connect within its limit; the cause is not passed on.
inline constexpr const char* kNoService = "служба tervik не отвечает";
// The error value behind kNoService, for Is checks.
const Error& ErrNoService();
// The answer to a request whose handler crashed.
inline constexpr const char* kInternalError = "внутренняя ошибка службы, подробности в журнале";

// Root and regular accounts: uid 1000..59999, systemd-homed's 60001..60513 and directory accounts
// above 65535. System, service and dynamic accounts, nobody and the overflow ids are refused.
bool DefaultPeerAllowed(uid_t uid);

struct ServeOptions {
  // Decides on the peer's uid (SO_PEERCRED). Tests replace it to refuse their own uid.
  std::function<bool(uid_t)> allowPeer = DefaultPeerAllowed;
  // From acceptance to the end of the answer's write.
  std::chrono::milliseconds deadline = std::chrono::seconds(180);
  // A request longer than this is closed without an answer.
  size_t maxRequest = 1 << 20;
  // Connections handled at once; further ones wait in the socket's backlog until a task is free.
  size_t maxConnections = 64;
};

// A listening socket. Close (from any thread) makes Serve return success; connections already
// accepted are finished normally. The socket file is removed when the listener is closed or destroyed.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void Close() = 0;
  virtual const std::string& path() const = 0;
};

// Binds the socket at path (mode 0666). Fails when a live server already answers there; a stale
// socket file left by a dead one is replaced. Also fails when path exists and is not a socket.
Result<std::shared_ptr<Listener>> Listen(const std::string& path = kSocketPath);

using Handler = std::function<Response(const Request&)>;

// Accepts until the listener is closed or ctx ends (success) or accepting fails (that error); one
// Serve per listener. Each connection is handled on its own task, so handler is called concurrently
// and must guard its data.
// A handler that throws is logged as "сбой в команде %q: %v\n%s" and answered with kInternalError.
// Returns only after every connection task it started has finished. Once it stops accepting, for
// whatever reason, the socket takes no more connections: clients still queued in the backlog get an
// error at once, later ones the kNoService error.
Error Serve(Listener& l, const Handler& handler, const Context& ctx = Context(),
            const ServeOptions& opts = {});

// One exchange with the service at path. Connecting is limited to 3 seconds (and by ctx); any failure to
// connect gives kNoService. The exchange itself is bounded by ctx's deadline, if any, and ends when ctx
// is cancelled. Safe for concurrent use.
Result<Response> Call(const Context& ctx, const Request& req, const std::string& path = kSocketPath);

}  // namespace tervik::ipc
