#include "client/net/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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
  std::mutex mu;
  std::condition_variable cv;  // waiters of sleep/wait and of removeOnDone
  bool background = false;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> fns;
  std::map<uint64_t, std::weak_ptr<State>> children;
  // The callback running right now while the context ends, so removal can wait for it.
  uint64_t running = 0;
  std::thread::id runner;

  std::shared_ptr<State> parent;  // keeps the chain alive while a child lives
  uint64_t idInParent = 0;
  uint64_t timerId = 0;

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

  uint64_t add(Clock::time_point at, const std::shared_ptr<Context::State>& s) {
    std::lock_guard<std::mutex> l(mu_);
    uint64_t id = ++next_;
    queue_.emplace(Key{at, id}, s);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_one();
    return id;
  }

  void remove(Clock::time_point at, uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    queue_.erase(Key{at, id});
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context::State>> queue_;
  uint64_t next_ = 0;
  bool started_ = false;
};

void end(const std::shared_ptr<Context::State>& s, const Error& why);

void Timer::loop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (queue_.empty()) {
      cv_.wait(l);
      continue;
    }
    auto first = queue_.begin();
    // A copy: the entry may be removed while this thread waits.
    const Clock::time_point at = first->first.first;
    if (at > Clock::now()) {
      cv_.wait_until(l, at);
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
  {
    std::unique_lock<std::mutex> l(s->mu);
    if (s->done || s->background) return;
    s->done = true;
    s->err = why;
    timerId = s->timerId;
    for (auto& [id, w] : s->children) {
      if (auto k = w.lock()) kids.push_back(std::move(k));
    }
    s->children.clear();
    s->cv.notify_all();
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
      s->cv.notify_all();
    }
  }
  if (timerId) Timer::get().remove(*s->deadline, timerId);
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
    std::lock_guard<std::mutex> l(parent->mu);
    parent->children.erase(idInParent);
  }
}

Context::Context() : s_(backgroundState()) {}

namespace {

std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& p,
                                      std::optional<Clock::time_point> dl) {
  auto c = std::make_shared<Context::State>();
  Error inherited;
  {
    std::lock_guard<std::mutex> l(p->mu);
    if (p->deadline && (!dl || *p->deadline < *dl)) dl = p->deadline;
    c->deadline = dl;
    if (p->done) {
      inherited = p->err;
    } else if (!p->background) {
      c->parent = p;
      c->idInParent = p->nextId++;
      p->children.emplace(c->idInParent, c);
    }
  }
  if (!inherited.ok()) {
    c->done = true;
    c->err = inherited;
    return c;
  }
  if (dl) {
    if (*dl <= Clock::now()) {
      c->done = true;
      c->err = ErrDeadline();
    } else {
      // Under the lock: the timer may fire before add() returns, and end() reads timerId.
      std::lock_guard<std::mutex> l(c->mu);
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
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->done;
}

Error Context::err() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->deadline;
}

Duration Context::remaining() const {
  auto dl = deadline();
  if (!dl) return Duration::max();
  auto left = *dl - Clock::now();
  return left > Duration::zero() ? left : Duration::zero();
}

bool Context::sleep(Duration d) const {
  std::unique_lock<std::mutex> l(s_->mu);
  if (d <= Duration::zero()) return !s_->done;
  auto now = Clock::now();
  if (d > Clock::time_point::max() - now) {
    s_->cv.wait(l, [&] { return s_->done; });
    return false;
  }
  return !s_->cv.wait_until(l, now + d, [&] { return s_->done; });
}

void Context::wait() const {
  std::unique_lock<std::mutex> l(s_->mu);
  s_->cv.wait(l, [&] { return s_->done; });
}

uint64_t Context::onDone(std::function<void()> fn) const {
  if (s_->background) return 0;  // never ends: nothing to keep
  {
    std::lock_guard<std::mutex> l(s_->mu);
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
  std::unique_lock<std::mutex> l(s_->mu);
  auto node = s_->fns.extract(id);
  // A callback removing itself must not wait for itself.
  s_->cv.wait(l, [&] { return s_->running != id || s_->runner == std::this_thread::get_id(); });
  l.unlock();
  // node (and what the callback captured) is released here, without the lock.
}

}  // namespace tervik::net
