// A mutex, its scoped lock and a condition variable that clang's thread-safety analysis understands
// (-Wthread-safety). Fields say which lock guards them with GUARDED_BY, functions say what they need
// with REQUIRES or EXCLUDES, and the compiler rejects an access without the lock. Under other
// compilers the annotations expand to nothing and the types are thin wrappers of the standard ones.
//
// Condition waits take no predicate: a lambda is analysed apart from its caller and would be
// flagged for reading guarded fields, so callers write the loop (`while (!ready) cv.wait(mu);`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#if defined(__clang__)
#define TERVIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TERVIK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TERVIK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TERVIK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TERVIK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TERVIK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TERVIK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TERVIK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TERVIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TERVIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TERVIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TERVIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TERVIK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TERVIK_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TERVIK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tervik::net {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds the mutex for its scope; unlock() and lock() let a scope give it up for a while (for work
// that must not run under it) and take it back.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

class CondVar {
 public:
  // Waits for a notification (or a spurious wake-up); mu is held again on return.
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // As wait, but gives up at `until`; false when that time has come.
  template <class Clock, class Dur>
  bool waitUntil(Mutex& mu, std::chrono::time_point<Clock, Dur> until) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    bool notified = cv_.wait_until(lk, until) == std::cv_status::no_timeout;
    lk.release();
    return notified;
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// One mutex per key (a file's path, say), made at its first use and kept while the map lives, so
// a reference to it stays good.
class KeyedMutex {
 public:
  Mutex& of(const std::string& key) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    auto& m = locks_[key];
    if (!m) m = std::make_unique<Mutex>();
    return *m;
  }

 private:
  Mutex mu_;
  std::map<std::string, std::unique_ptr<Mutex>> locks_ GUARDED_BY(mu_);
};

}  // namespace tervik::net
