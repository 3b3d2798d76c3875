/*
 * Runs jobs so that an exception ends as a log line instead of leaving the thread. The shorter
 * forms lead to the RunSafeWith that takes a logger, and Go and Start put the same guard around
 * the body of a new thread. The stack comes from a per-thread record written at the throw, so the
 * guard clears it before the job and reads it on the same thread after the catch.
 */
#include "client/net/task.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "client/net/log.h"
#include "client/net/stack.h"
#include "client/net/thread.h"

namespace tervik::net {

namespace {

// What an exception that is not a std::exception says of itself: its type.
std::string foreignText() {
  // Set only while an exception is being handled, so this must be called from inside the catch
  // block.
  const std::type_info* t = abi::__cxa_current_exception_type();
  if (!t) return "неизвестное исключение";
  int status = 0;
  char* dem = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && dem ? dem : t->name();
  std::free(dem);
  return "исключение типа " + name;
}

}  // namespace

bool RunSafeWith(Logger& log, const std::string& format, const std::string& name, const std::function<void()>& fn) {
  std::string what;
  try {
    // Drops the record of an earlier throw, even a handled one; otherwise CurrentStack() called
    // inside fn would return that old stack.
    detail::ClearThrownStack();
    fn();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = foreignText();
  }
  // Taken before formatting: a bad format makes fmt throw, and that throw would replace the job's
  // stack in the record.
  std::string stack = CurrentStack();
  try {
    log.Print(fmt::format(fmt::runtime(format), name, what, stack));
  } catch (const std::exception&) {
    log.Print(fmt::format("сбой в {}: {}\n{}", name, what, stack));
  }
  return false;
}

bool RunSafeWith(const std::string& format, const std::string& name, const std::function<void()>& fn) {
  return RunSafeWith(Log(), format, name, fn);
}

bool RunSafe(Logger& log, const std::string& name, const std::function<void()>& fn) {
  return RunSafeWith(log, "сбой в {}: {}\n{}", name, fn);
}

bool RunSafe(const std::string& name, const std::function<void()>& fn) { return RunSafe(Log(), name, fn); }

void Go(std::string name, std::function<void()> fn) {
  Detach([name = std::move(name), fn = std::move(fn)] { RunSafe(name, fn); });
}

std::thread Start(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] { RunSafe(name, fn); });
}

std::string CurrentStack() {
  std::string s = detail::ThrownStack();
  return s.empty() ? detail::HereStack() : s;
}

}  // namespace tervik::net
