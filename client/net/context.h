// Context: cancellation and a deadline, passed to every blocking call (Go's context.Context).
//
// A Context is a cheap shared handle. Children end when their parent ends; a child may have an earlier
// deadline than its parent, never a later one. All methods are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "client/net/error.h"

namespace tervik::net {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// The errors a context ends with: "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadline();

class Context {
 public:
  // The background context: never ends.
  Context();
  static Context Background() { return Context(); }

  // A child that ends when cancel() is called on it or when this context ends.
  Context WithCancel() const;
  // A child that also ends after d (or at t); the earlier of its own and the parent's deadline holds.
  Context WithTimeout(Duration d) const;
  Context WithDeadline(Clock::time_point t) const;

  // Ends this context and its children with ErrCanceled. No effect on the background or an ended one.
  void cancel() const;

  bool done() const;
  // Empty while running; ErrCanceled or ErrDeadline once ended (a child inherits its parent's reason).
  Error err() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (Duration::max() without one; zero when passed).
  Duration remaining() const;

  // Blocks for d or until the context ends. Returns true when the full time passed, false when the
  // context ended first.
  bool sleep(Duration d) const;
  // Blocks until the context ends.
  void wait() const;

  // Registers fn to run once when the context ends (at once, on this thread, if it already has).
  // fn runs on the thread that ends the context (a cancel caller or the deadline timer) and must be
  // short and must not block. The returned id removes it; removal waits for a running fn to return.
  uint64_t onDone(std::function<void()> fn) const;
  void removeOnDone(uint64_t id) const;

  struct State;  // implementation detail

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Registers fn with ctx.onDone for the lifetime of this object.
class OnDone {
 public:
  OnDone(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.onDone(std::move(fn))) {}
  ~OnDone() { ctx_.removeOnDone(id_); }
  OnDone(const OnDone&) = delete;
  OnDone& operator=(const OnDone&) = delete;

 private:
  Context ctx_;
  uint64_t id_;
};

}  // namespace tervik::net
