// The service's local endpoint: one exchange per connection, one compact JSON value and a line feed
// each way. The service listens and serves; the desktop program (and the service's own "off") calls.
//
// On Linux a Unix socket: the socket file is world-connectable (0666); the peer's credentials decide.
// A peer that the check refuses is closed without an answer. On Windows a named pipe whose access
// list decides who may open it; the check is then handed the client's process id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Where the service listens by default: "/run/tervik.sock"; the pipe "\\.\pipe\tervik" on Windows.
extern const char kSocketPath[];

// The only error Call gives when it cannot connect within its limit; the cause is not passed on.
inline constexpr const char* kNoService = "служба tervik не отвечает";
// The error value behind kNoService, for Is checks.
const Error& ErrNoService();
// The answer to a request whose handler crashed.
inline constexpr const char* kInternalError = "внутренняя ошибка службы, подробности в журнале";

// Who the peer is: its uid on Linux (SO_PEERCRED), its process id on Windows.
using PeerId = uint32_t;

// Linux: root and regular accounts: uid 1000..59999, systemd-homed's 60001..60513 and directory
// accounts above 65535. System, service and dynamic accounts, nobody and the overflow ids are
// refused. Windows: every process the pipe's access list let in.
bool DefaultPeerAllowed(PeerId peer);

struct ServeOptions {
  // Decides on the peer. Tests replace it to refuse their own uid, or to see their own process id.
  std::function<bool(PeerId)> allowPeer = DefaultPeerAllowed;
  // Linux: asked next, with the peer's uid and process id (SO_PEERCRED), for a peer allowPeer let in;
  // false closes the connection without an answer. Empty asks nothing. The service puts its login
  // session rule here.
  std::function<bool(PeerId uid, int pid)> allowProcess;
  // From acceptance to the end of the answer's write.
  std::chrono::milliseconds deadline = std::chrono::seconds(180);
  // From the moment a connection's request starts being read to its last byte. A request is a few
  // hundred bytes written at once, so a peer that is slower than this is stalling.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(5);
  // A request longer than this is closed without an answer.
  size_t maxRequest = 1 << 20;
  // Values in one request (each scalar, array and object counts one), likewise: a megabyte of
  // "[],[],..." takes some thirty megabytes once read, and the largest real request (settings with
  // a long list of programs) has a few thousand.
  size_t maxRequestValues = 1 << 16;
  // Connections whose request is being read, handled or answered at once, all peers together. On
  // Windows also the bound on the pipe's instances: further clients wait for a free one.
  size_t maxConnections = 64;
  // Of those, what one peer uid may hold, so one account can never take every place. All uids of
  // one range of subordinate ids (this file, "owner:first:count" lines) count as one peer: an
  // account can show up as any of its subordinate uids from a user namespace. Empty: none. On
  // Windows the peer is the client process's account (the one connection waiting for a place
  // counts), and a connection beyond its share is closed at once instead of waiting.
  size_t maxPerPeer = 16;
  std::string subordinateIds = "/etc/subuid";
  // Accepted connections waiting for a place (their bytes stay in the kernel). When the line is
  // full, a newcomer takes the place of the newest waiter of the uid with the longest line, if that
  // line is longer than the newcomer's own; otherwise the newcomer is closed at once. Bounded further
  // by half the process's descriptor limit. Linux only, like subordinateIds.
  size_t maxWaiting = 4096;
};

using Handler = std::function<Response(const Request&)>;

// A listening socket (a pipe's first instance on Windows). Close (from any thread) makes Serve
// return success; connections already accepted are finished normally. The socket file is removed
// when the listener is closed or destroyed.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void Close();
  const std::string& path() const { return path_; }

  struct Native;  // the platform's handles

 private:
  friend Result<std::shared_ptr<Listener>> Listen(const std::string& path);
  friend Error Serve(Listener& l, const Handler& handler, const Context& ctx, const ServeOptions& opts);
  Listener(std::unique_ptr<Native> native, std::string path);

  std::unique_ptr<Native> native_;  // only the one Serve, Close and the destructor touch it
  std::string path_;
  std::atomic<bool> closed_{false};
};

// Binds the socket at path (mode 0666). Fails when a live server already answers there; a stale
// socket file left by a dead one is replaced. Also fails when path exists and is not a socket.
// Windows: creates the pipe's first instance, so it fails when any process already serves the name.
Result<std::shared_ptr<Listener>> Listen(const std::string& path = kSocketPath);

// Accepts until the listener is closed or ctx ends (success) or accepting fails (that error); one
// Serve per listener. The caller's thread and threads of Serve's own take turns waiting on every
// connection and reading the requests; the handler runs on those threads, which grow up to one per
// handled connection and shrink when idle, so handler is called concurrently (the caller's thread
// among others), must guard its data, and a slow call never holds up another. A connection that does not deliver a
// whole request within requestTimeout, or whose bytes cannot begin a JSON object, is closed without an answer as soon
// as that is known. A handler that throws is logged as "сбой в команде %q: %v\n%s" and answered with kInternalError.
// Returns only after every connection it accepted is answered or closed and every handler call has
// returned. Once it stops accepting, for whatever reason, the socket takes no more connections:
// clients still queued in the kernel's backlog get an error at once, later ones the kNoService error;
// connections it had accepted (handled or waiting for a place) are still answered when their whole
// request has arrived within half a second of that moment; the others are closed without an answer.
Error Serve(Listener& l, const Handler& handler, const Context& ctx = Context(), const ServeOptions& opts = {});

// One exchange with the service at path. Connecting is limited to 3 seconds (and by ctx); any failure to
// connect gives kNoService. The exchange itself is bounded by ctx's deadline, if any, and ends when ctx
// is cancelled. Safe for concurrent use.
Result<Response> Call(const Context& ctx, const Request& req, const std::string& path = kSocketPath);

}  // namespace tervik::ipc
