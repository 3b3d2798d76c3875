/*
 * Splits the time since Begin into consecutive named steps and adds them up by kind. Mark and Part
 * both store through add and then move last_ forward by the length they measured, so no stretch is
 * counted twice. Begin has to come first, because last_ otherwise holds the clock's epoch. Once
 * the array is full, last_ still advances, but the sums and the text cover stored entries only.
 */
#include "client/service/step_trace.h"

#include <algorithm>

#include <fmt/format.h>

namespace tervik::service {

std::string_view StepName(Step s) {
  switch (s) {
    case Step::Prepare:
      return "prepare";
    case Step::ValveRoutes:
      return "valve routes";
    case Step::Candidates:
      return "candidates";
    case Step::Guard:
      return "guard";
    case Step::Session:
      return "session";
    case Step::Build:
      return "build";
    case Step::EngineStart:
      return "engine start";
    case Step::EngineReady:
      return "engine ready";
    case Step::Routes:
      return "routes";
    case Step::DNS:
      return "dns";
    case Step::GuardTunnel:
      return "guard tunnel";
    case Step::Probe:
      return "probe";
    case Step::EngineStop:
      return "engine stop";
    case Step::StateWritten:
      return "state written";
    case Step::EngineClose:
      return "engine close";
    case Step::RoutesRemoved:
      return "routes removed";
    case Step::GuardRemoved:
      return "guard removed";
    case Step::RecordsWritten:
      return "records written";
    case Step::kCount:
      break;
  }
  // Reached by kCount and by values outside the enum; the test relies on no real step returning
  // it.
  return "?";
}

bool Outside(Step s) {
  // Own leaves out exactly these steps, so a new step counts as the daemon's own work until it is
  // listed here.
  return s == Step::EngineReady || s == Step::Probe || s == Step::EngineStop || s == Step::EngineClose;
}

void StepTrace::Begin() {
  // Old entries stay in the array; n_ alone decides which are valid.
  n_ = 0;
  dropped_ = 0;
  last_ = net::Clock::now();
}

void StepTrace::add(Step s, int64_t ns) {
  // The first marks are kept, not the latest: 45 marks leave 40 stored and 5 dropped.
  if (n_ == marks_.size()) {
    ++dropped_;
    return;
  }
  marks_[n_++] = {s, ns};
}

void StepTrace::Mark(Step s) {
  // One reading ends this step and starts the next, so no time is lost between them.
  const auto now = net::Clock::now();
  add(s, std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count());
  last_ = now;
}

void StepTrace::Part(Step s, net::Duration length) {
  const auto now = net::Clock::now();
  // With 3 ms since the last mark, a part of 1 ms leaves 2 ms for the next mark, one of 1 h is cut
  // to 3 ms, and a negative one counts as zero.
  const auto part = std::clamp<net::Duration>(length, net::Duration::zero(), now - last_);
  add(s, std::chrono::duration_cast<std::chrono::nanoseconds>(part).count());
  last_ += part;
}

// A step may be marked several times in one trace; one never marked gives 0.
int64_t StepTrace::Sum(Step s) const {
  int64_t sum = 0;
  for (size_t i = 0; i < n_; ++i)
    if (marks_[i].step == s) sum += marks_[i].ns;
  return sum;
}

int64_t StepTrace::Total() const {
  int64_t sum = 0;
  for (size_t i = 0; i < n_; ++i) sum += marks_[i].ns;
  return sum;
}

int64_t StepTrace::Own() const {
  int64_t sum = 0;
  for (size_t i = 0; i < n_; ++i)
    if (!Outside(marks_[i].step)) sum += marks_[i].ns;
  return sum;
}

std::string StepTrace::Text() const {
  std::string out;
  for (size_t i = 0; i < n_; ++i) {
    if (!out.empty()) out += ", ";
    // Nanoseconds to milliseconds: 1234567 prints as "1.23ms".
    out += fmt::format("{} {:.2f}ms", StepName(marks_[i].step), static_cast<double>(marks_[i].ns) / 1e6);
  }
  if (dropped_ > 0) out += fmt::format(" (+{} more)", dropped_);
  return out;
}

}  // namespace tervik::service
