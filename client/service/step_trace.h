// How long each step of a connect or a teardown took, so the daemon's own share can be told apart
// from the waits on the engine and the network. A trace is a fixed array filled in place: marking a
// step is one clock read and a store, with nothing allocated, so it always runs.
//
// Thread contract: a trace is written by one owner at a time (the daemon's connect and teardown,
// under its work lock); readers take copies.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/net/context.h"

namespace tervik::service {

enum class Step : uint8_t {
  // A connect (its opening teardown marks the teardown's steps into the same trace).
  Prepare,       // inputs copied, the default route and IPv6 looked up
  ValveRoutes,   // the Valve bypass routes with their write-ahead record
  Candidates,    // the candidates chosen (a first measurement included)
  Guard,         // the DNS guard installed
  Session,       // session.json written with running true
  Build,         // the engine configuration written
  EngineStart,   // the engine process started and fed its configuration
  EngineReady,   // waiting for the engine's inbounds to answer
  Routes,        // the tunnel's own routes and their record
  DNS,           // the system's resolver pointed into the tunnel
  GuardTunnel,   // the guard told of the new adapter
  Probe,         // the verification through the tunnel
  EngineStop,    // a failed candidate's engine closed
  StateWritten,  // a new state published with its session write ("connecting", "on")
  // A teardown.
  EngineClose,     // the engine closed (its own exit included)
  RoutesRemoved,   // bypass and tunnel routes taken back, the resolver restored
  GuardRemoved,    // the DNS guard removal done or handed off
  RecordsWritten,  // state.json and session.json written empty
  kCount,
};

// The step's name, as the benchmarks print it.
std::string_view StepName(Step s);

// Whether the step is a wait on something outside the daemon (the engine coming up or going away,
// the network answering a probe) rather than the daemon's own work.
bool Outside(Step s);

class StepTrace {
 public:
  // Room for three candidates' steps and then some; later marks are counted, not kept.
  static constexpr size_t kMarks = 40;

  struct Entry {
    Step step = Step::kCount;
    int64_t ns = 0;  // length of the step
  };

  // Starts a new trace: earlier marks are dropped, the clock of the first step starts now.
  void Begin();
  // The step `s` ended now; it began where the previous step ended.
  void Mark(Step s);
  // A step timed elsewhere (inside the engine adapter) that ran since the previous mark: it is
  // recorded with its own length, which the next mark no longer counts. Longer than the time since
  // the previous mark, it is cut to that.
  void Part(Step s, net::Duration length);

  size_t size() const { return n_; }
  const Entry& at(size_t i) const { return marks_[i]; }
  // Marks that did not fit.
  size_t dropped() const { return dropped_; }
  // Sum of every mark of step s.
  int64_t Sum(Step s) const;
  // Sum of every mark.
  int64_t Total() const;
  // Sum of the marks of the daemon's own steps (every step that is not Outside).
  int64_t Own() const;
  // "teardown 1.2ms, prepare 0.1ms, ..." in marking order.
  std::string Text() const;

 private:
  void add(Step s, int64_t ns);

  std::array<Entry, kMarks> marks_{};
  size_t n_ = 0;
  size_t dropped_ = 0;
  net::Clock::time_point last_{};
};

}  // namespace tervik::service
