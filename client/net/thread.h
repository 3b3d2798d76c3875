// Threads that nobody joins: per-connection tasks, crash-guarded jobs, bounded waits that may be
// left behind.
#pragma once

#include <functional>

namespace tervik::net {

// Runs fn on a new thread of its own; throws std::system_error when no thread can be had.
//
// Not std::thread(...).detach(): with mingw's winpthreads a thread detached before it has begun
// sometimes never runs at all (seen under load in about one start in a thousand), which leaves a
// pipe client unanswered or a job count that never reaches zero. On Windows the thread is the
// system's own, with its handle closed at once.
void Detach(std::function<void()> fn);

}  // namespace tervik::net
