// Context: cancellation and a deadline, passed to every blocking call (Go's context.Context).
//
// A Context is a cheap shared handle. Children end when their parent ends; a child may have an earlier
// deadline than its parent, never a later one. All methods are safe for concurrent use.
//
// Only the owner of a child ends it: WithCancel, WithTimeout and WithDeadline give a CancelContext,
// the one handle with cancel(). Copies handed on are plain Contexts that can watch the end but not
// cause it.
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

class CancelContext;

class Context {
 public:
  // The background context: never ends.
  Context();
  static Context Background() { return Context(); }

  // A child that ends when its owner cancels it or when this context ends.
  CancelContext WithCancel() const;
  // A child that also ends after d (or at t); the earlier of its own and the parent's deadline holds.
  // Cancelling it early releases its timer.
  CancelContext WithTimeout(Duration d) const;
  CancelContext WithDeadline(Clock::time_point t) const;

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
  friend class CancelContext;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The owner's handle of a child context. It is a Context (pass it wherever one is wanted; copies
// made from it are plain Contexts) and the only handle that can end it. Move-only, so there is one
// owner; a moved-from owner is empty and must not be used.
class CancelContext : public Context {
 public:
  CancelContext(CancelContext&&) = default;
  CancelContext& operator=(CancelContext&&) = default;
  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;

  // Ends this context and its children with ErrCanceled. No effect on an ended one.
  void cancel() const;

 private:
  friend class Context;
  explicit CancelContext(std::shared_ptr<State> s) : Context(std::move(s)) {}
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
