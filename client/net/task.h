// Task start with the crash guard: an exception that escapes a job is caught and logged with the job's
// name and a stack trace ("сбой в %s: %v\n%s"), and the process goes on.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace tervik::net {

class Logger;

// Runs fn on this thread, catching what it throws; returns false when it threw (and the crash was logged).
// `format` is the log line's format with {} for the name, the exception text and the stack, in that
// order ("сбой в {}: {}\n{}" by default; the pipe uses "сбой в команде {}: {}\n{}" with a quoted op).
// Positional fields pick some of them: "сбой в замере: {1}\n{2}" leaves the name out.
// The line goes to `log` (the process-wide logger in the forms without it).
bool RunSafe(const std::string& name, const std::function<void()>& fn);
bool RunSafe(Logger& log, const std::string& name, const std::function<void()>& fn);
bool RunSafeWith(const std::string& format, const std::string& name, const std::function<void()>& fn);
bool RunSafeWith(Logger& log, const std::string& format, const std::string& name, const std::function<void()>& fn);

// Starts fn on a new detached thread, catching what it throws.
void Go(std::string name, std::function<void()> fn);
// Starts fn on a new joinable thread, catching what it throws.
std::thread Start(std::string name, std::function<void()> fn);

// The stack of the most recent exception thrown on this thread (captured at the throw), or of the
// caller when none was recorded; one frame per line.
std::string CurrentStack();

}  // namespace tervik::net
