#include "client/net/context.h"

#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "client/net/sync.h"
#include "client/net/thread.h"

namespace tervik::net {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadline() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

struct Context::State {
  Mutex mu;
  CondVar cv;               // waiters of sleep/wait and of removeOnDone
  bool background = false;  // set before the state is shared
  bool done GUARDED_BY(mu) = false;
  Error err GUARDED_BY(mu);
  std::optional<Clock::time_point> deadline GUARDED_BY(mu);
  uint64_t nextId GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> fns GUARDED_BY(mu);
  std::map<uint64_t, std::weak_ptr<State>> children GUARDED_BY(mu);
  // The callback running right now while the context ends, so removal can wait for it.
  uint64_t running GUARDED_BY(mu) = 0;
  std::thread::id runner GUARDED_BY(mu);

  // Set before the state is shared.
  std::shared_ptr<State> parent;  // keeps the chain alive while a child lives
  uint64_t idInParent = 0;
  uint64_t timerId GUARDED_BY(mu) = 0;

  ~State();
};

namespace {

// One process-wide thread ends contexts at their deadlines. It is never destroyed, so contexts that
// outlive static destruction still find it.
class Timer {
 public:
  static Timer& get() {
    static Timer* t = new Timer();
    return *t;
  }

  uint64_t add(Clock::time_point at, const std::shared_ptr<Context::State>& s) EXCLUDES(mu_) {
    MutexLock l(mu_);
    uint64_t id = ++next_;
    queue_.emplace(Key{at, id}, s);
    if (!started_) {
      started_ = true;
      Detach([this] { loop(); });
    }
    cv_.notifyOne();
    return id;
  }

  void remove(Clock::time_point at, uint64_t id) EXCLUDES(mu_) {
    MutexLock l(mu_);
    queue_.erase(Key{at, id});
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  void loop() EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;
  std::map<Key, std::weak_ptr<Context::State>> queue_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 0;
  bool started_ GUARDED_BY(mu_) = false;
};

void end(const std::shared_ptr<Context::State>& s, const Error& why);

void Timer::loop() {
  MutexLock l(mu_);
  for (;;) {
    if (queue_.empty()) {
      cv_.wait(mu_);
      continue;
    }
    auto first = queue_.begin();
    // A copy: the entry may be removed while this thread waits.
    const Clock::time_point at = first->first.first;
    if (at > Clock::now()) {
      cv_.waitUntil(mu_, at);
      continue;
    }
    std::weak_ptr<Context::State> w = std::move(first->second);
    queue_.erase(first);
    l.unlock();
    {
      // The last reference may go here, and the state's destructor takes mu_: not while held.
      std::shared_ptr<Context::State> s = w.lock();
      if (s) end(s, ErrDeadline());
    }
    l.lock();
  }
}

void end(const std::shared_ptr<Context::State>& s, const Error& why) {
  std::vector<std::shared_ptr<Context::State>> kids;
  uint64_t timerId;
  std::optional<Clock::time_point> deadline;
  {
    MutexLock l(s->mu);
    if (s->done || s->background) return;
    s->done = true;
    s->err = why;
    timerId = s->timerId;
    deadline = s->deadline;
    for (auto& [id, w] : s->children) {
      if (auto k = w.lock()) kids.push_back(std::move(k));
    }
    s->children.clear();
    s->cv.notifyAll();
    // Callbacks run one at a time without the lock, so they may use the context themselves.
    while (!s->fns.empty()) {
      auto it = s->fns.begin();
      std::function<void()> fn = std::move(it->second);
      s->running = it->first;
      s->runner = std::this_thread::get_id();
      s->fns.erase(it);
      l.unlock();
      fn();
      fn = nullptr;  // captures are released without the lock
      l.lock();
      s->running = 0;
      s->cv.notifyAll();
    }
  }
  if (timerId) Timer::get().remove(*deadline, timerId);
  for (auto& k : kids) end(k, why);
}

std::shared_ptr<Context::State> backgroundState() {
  static auto* s = [] {
    auto* p = new std::shared_ptr<Context::State>(std::make_shared<Context::State>());
    (*p)->background = true;
    return p;
  }();
  return *s;
}

}  // namespace

Context::State::~State() {
  if (timerId && !done) Timer::get().remove(*deadline, timerId);
  if (parent) {
    MutexLock l(parent->mu);
    parent->children.erase(idInParent);
  }
}

Context::Context() : s_(backgroundState()) {}

namespace {

std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& p, std::optional<Clock::time_point> dl) {
  auto c = std::make_shared<Context::State>();
  // Held to the end: once c is among the parent's children the parent's end may reach it, and then
  // it finds c complete, timer included. Nothing takes a parent's lock before a child's.
  MutexLock cl(c->mu);
  {
    MutexLock l(p->mu);
    if (p->deadline && (!dl || *p->deadline < *dl)) dl = p->deadline;
    c->deadline = dl;
    if (p->done) {
      c->done = true;
      c->err = p->err;
      return c;
    }
    if (!p->background) {
      c->parent = p;
      c->idInParent = p->nextId++;
      p->children.emplace(c->idInParent, c);
    }
  }
  if (dl) {
    if (*dl <= Clock::now()) {
      c->done = true;
      c->err = ErrDeadline();
    } else {
      // end() reads timerId under c's lock, so a timer that fires at once waits for it.
      c->timerId = Timer::get().add(*dl, c);
    }
  }
  return c;
}

}  // namespace

CancelContext Context::WithCancel() const { return CancelContext(child(s_, std::nullopt)); }

CancelContext Context::WithTimeout(Duration d) const {
  auto now = Clock::now();
  // Saturate instead of overflowing the time point with Duration::max().
  if (d > Clock::time_point::max() - now) return CancelContext(child(s_, std::nullopt));
  return CancelContext(child(s_, now + d));
}

CancelContext Context::WithDeadline(Clock::time_point t) const { return CancelContext(child(s_, t)); }

void CancelContext::cancel() const { end(s_, ErrCanceled()); }

bool Context::done() const {
  MutexLock l(s_->mu);
  return s_->done;
}

Error Context::err() const {
  MutexLock l(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  MutexLock l(s_->mu);
  return s_->deadline;
}

Duration Context::remaining() const {
  auto dl = deadline();
  if (!dl) return Duration::max();
  auto left = *dl - Clock::now();
  return left > Duration::zero() ? left : Duration::zero();
}

bool Context::sleep(Duration d) const {
  MutexLock l(s_->mu);
  if (d <= Duration::zero()) return !s_->done;
  auto now = Clock::now();
  if (d > Clock::time_point::max() - now) {
    while (!s_->done) s_->cv.wait(s_->mu);
    return false;
  }
  const auto until = now + d;
  while (!s_->done) {
    if (!s_->cv.waitUntil(s_->mu, until)) return !s_->done;
  }
  return false;
}

void Context::wait() const {
  MutexLock l(s_->mu);
  while (!s_->done) s_->cv.wait(s_->mu);
}

uint64_t Context::onDone(std::function<void()> fn) const {
  if (s_->background) return 0;  // never ends: nothing to keep
  {
    MutexLock l(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->nextId++;
      s_->fns.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeOnDone(uint64_t id) const {
  if (id == 0) return;
  MutexLock l(s_->mu);
  auto node = s_->fns.extract(id);
  // A callback removing itself must not wait for itself.
  while (s_->running == id && s_->runner != std::this_thread::get_id()) s_->cv.wait(s_->mu);
  l.unlock();
  // node (and what the callback captured) is released here, without the lock.
}

}  // namespace tervik::net
