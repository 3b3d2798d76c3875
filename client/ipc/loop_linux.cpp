#include "client/ipc/loop_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "client/ipc/frame.h"
#include "client/ipc/share.h"
#include "client/net/sync.h"

namespace tervik::ipc::detail {

// One accepted connection. The loop thread owns it; while its handler runs, only that worker writes
// on the descriptor, and the loop leaves it alone until the worker reports back.
struct Conn {
  enum Phase { Waiting, Reading, Handling, Writing };

  net::Fd fd;
  uint64_t peer = 0;  // whose share of the places it takes (Owners)
  Clock::time_point accepted;
  Phase phase = Waiting;
  bool polled = false;  // registered with epoll
  std::optional<FrameScanner> scan;
  std::string out;  // the answer still to write, from `sent` on
  size_t sent = 0;
  std::optional<Clock::time_point> expiry;  // its entry in the loop's timers
  Places<Conn*>::Spot inLine;               // its place in its peer's line, while Waiting
};

namespace {

// Who a peer uid belongs to for the share of places. An account may hand out its subordinate uids
// (/etc/subuid) to the users of its own user namespaces, and the kernel shows those as peers of their
// own; every uid of one subordinate range therefore counts as one peer, or one account could take
// every place with a few hundred of them. The file is read again when it changes, checked at most
// once a second.
class Owners {
 public:
  explicit Owners(std::string path) : path_(std::move(path)) {}

  uint64_t of(uid_t uid, Clock::time_point now) {
    refresh(now);
    return PeerOf(ranges_, uid);
  }

 private:
  void refresh(Clock::time_point now) {
    if (path_.empty() || now < nextCheck_) return;
    nextCheck_ = now + std::chrono::seconds(1);
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      ranges_.clear();
      seen_ = {};
      return;
    }
    const Seen seen{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    if (seen == seen_) return;
    seen_ = seen;
    // A system file, small; a bound all the same, since the loop thread reads it.
    net::Fd f(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    std::string text;
    char buf[4096];
    while (f.valid() && text.size() < (1u << 20)) {
      ssize_t n = ::read(f.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, size_t(n));
    }
    ranges_ = ParseSubordinateIds(text);
  }

  struct Seen {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    time_t sec = 0;
    long nsec = 0;
    bool operator==(const Seen&) const = default;
  };

  std::string path_;
  IdRanges ranges_;
  Seen seen_;
  Clock::time_point nextCheck_{};
};

// The threads that serve the socket, leaders and followers: one at a time (the leader) accepts,
// waits on every connection with epoll and reads the requests; the thread that finds a request
// complete runs its handler itself and hands the lead to an idle thread, so a request never waits
// for another thread to wake, and an answer needs nobody woken to be written. A thread that
// finishes takes the next request ready before it sleeps or leads again. Threads are started on
// demand up to one per handled connection besides the leader (so a minute-long "connect" never
// makes a "status" wait for a thread) and end after a while idle, apart from a few kept warm;
// reusing them spares a start and an exit per connection, whose stack unmapping made every core of
// the process flush its TLB.
//
// Connections wait in a line per peer (a uid, or a range of subordinate uids: Owners) for one of
// maxConnections places, of which one peer holds at most maxPerPeer; the places go round the peers
// in turn. All of it is under mu_, which no thread holds while it waits or runs a handler.
class Loop {
 public:
  static constexpr size_t kWarm = 4;
  static constexpr auto kIdle = std::chrono::seconds(10);

  // listenFd is the listener's socket (closed here when accepting stops), wake its Close signal,
  // kick an eventfd by which a thread tells the sleeping leader that it has to look again.
  Loop(net::Fd& listenFd, int wake, const std::atomic<bool>& closed, Handler handler, net::Fd kick,
       const ServeOptions& opts)
      : listen_(listenFd),
        wake_(wake),
        closed_(closed),
        handler_(std::move(handler)),
        kick_(std::move(kick)),
        opts_(opts),
        cap_(placesOf(opts) + 1),
        owners_(opts.subordinateIds),
        places_(placesOf(opts), std::clamp<size_t>(opts.maxPerPeer, 1, placesOf(opts)), waitingOf(opts)) {}

  ~Loop() {
    // Every thread has ended by now, so no descriptor here is in use.
    conns_.clear();
  }

  // The caller's thread serves too; returns once accepting has stopped, every connection is
  // answered or closed and every other thread has ended.
  Error Run() EXCLUDES(mu_) {
    {
      net::MutexLock lk(mu_);
      ep_.reset(::epoll_create1(EPOLL_CLOEXEC));
      if (!ep_.valid()) {
        stopAccepting();
        return Error::New(fmt::format("epoll: {}", errnoText(errno)));
      }
      watch(listen_.get(), EPOLLIN, kListenTag);
      watch(wake_, EPOLLIN, kWakeTag);
      watch(kick_.get(), EPOLLIN, kKickTag);
      if (closed_.load()) stopAccepting();
      threads_ = 1;
    }
    serve(true);
    net::MutexLock lk(mu_);
    while (threads_ > 1) gone_.wait(mu_);
    stopAccepting();
    return result_;
  }

 private:
  static constexpr uint64_t kListenTag = 1, kWakeTag = 2, kKickTag = 3;
  static constexpr auto kStopGrace = std::chrono::milliseconds(500);
  static constexpr size_t kLargeAnswer = 128 << 10;

  // What every thread does until serving is over: run the next request ready, or lead, or wait
  // to be called for either.
  void serve(bool caller) EXCLUDES(mu_) {
    net::MutexLock lk(mu_);
    if (!caller) --starting_;
    for (;;) {
      if (!jobs_.empty()) {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        staff();  // somebody leads, and takes what else is ready, while this one runs
        auto dead = std::exchange(dead_, {});
        const size_t notices = std::exchange(notices_, 0);
        lk.unlock();
        notify(notices);
        dead.clear();
        Answer a = RunJob(handler_, job);
        lk.lock();
        --running_;
        answered(std::move(a));
        admit();
        kickIfNeeded();
        trimIfDue();
        continue;
      }
      if (finished_) break;
      if (!leading_) {
        leading_ = true;
        lead();
        continue;
      }
      if (!follow() && !caller && threads_ > kWarm + 1) break;
    }
    if (!caller) {
      --threads_;
      gone_.notifyAll();
    }
  }

  // Waits to be called (a request ready or the lead free) or for the end; false when it waited
  // for kIdle in vain. The warm threads wait without a limit, so an idle service stays asleep.
  bool follow() REQUIRES(mu_) {
    bury();
    const bool mayEnd = threads_ > kWarm + 1;
    const auto until = Clock::now() + kIdle;
    ++idle_;
    bool called = true;
    while (calls_ == 0 && !finished_) {
      if (!mayEnd) {
        cv_.wait(mu_);
      } else if (!cv_.waitUntil(mu_, until)) {
        called = calls_ > 0 || finished_;
        break;
      }
    }
    --idle_;
    if (calls_ > 0) --calls_;
    return called;
  }

  // Calls idle threads, or starts new ones, for the requests ready and for the lead if it is free,
  // counting those already called or starting.
  void staff() REQUIRES(mu_) {
    const size_t want = jobs_.size() + (leading_ || finished_ ? 0 : 1);
    size_t start = 0;
    for (size_t coming = calls_ + starting_; coming < want; ++coming) {
      if (idle_ > calls_) {
        ++calls_;
        ++notices_;  // given once the lock is let go, so the called thread does not wait for it
      } else if (threads_ < cap_) {
        ++threads_;
        ++starting_;
        ++start;
      } else {
        break;  // whoever finishes first takes the rest
      }
    }
    if (start == 0) return;
    // Started outside the lock: a thread's start maps its stack. One that cannot be started
    // leaves its work to the threads there are; whoever finishes takes it.
    mu_.unlock();
    size_t failed = 0;
    for (size_t i = 0; i < start; ++i) {
      try {
        std::thread([this] { serve(false); }).detach();
      } catch (const std::system_error&) {
        ++failed;
      }
    }
    mu_.lock();
    threads_ -= failed;
    starting_ -= failed;
  }

  // Leads until serving ends, or until a request is ready while no other runs: then this thread
  // runs it itself and hands on the lead, so an idle service answers without waking anyone first.
  // With requests running, the ready ones go to other threads (those that finish take them
  // without a wake-up) and the lead stays, so accepting and reading never wait for a thread.
  void lead() REQUIRES(mu_) {
    while (!finished_) {
      if (!jobs_.empty()) {
        if (running_ == 0 && jobs_.size() == 1) break;
        staff();
        if (running_ == 0 && calls_ + starting_ == 0) break;  // no thread to be had: run one here
      }
      round();
    }
    leading_ = false;
  }

  // One round of the leader: waits for events (without the lock) and handles them.
  void round() REQUIRES(mu_) {
    if (!accepting_ && conns_.empty()) {
      finish();
      return;
    }
    const int ms = waitMs();
    sleepingUntil_ = ms < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
    // Only the leader touches the listening socket, so it accepts without the lock: a storm of
    // refused connects is accepted and closed without holding up a thread that finished its answer.
    const int listenFd = accepting_ && !pausedUntil_ ? listen_.get() : -1;
    auto dead = std::exchange(dead_, {});
    const size_t notices = std::exchange(notices_, 0);
    mu_.unlock();
    notify(notices);
    dead.clear();
    epoll_event evs[256];
    int n = ::epoll_wait(ep_.get(), evs, 256, ms);
    const int err = errno;
    std::vector<Fresh> fresh;
    int acceptEnd = EAGAIN;
    if (listenFd >= 0 &&
        std::any_of(evs, evs + std::max(n, 0), [](const epoll_event& e) { return e.data.u64 == kListenTag; })) {
      acceptEnd = acceptBatch(listenFd, fresh);
    }
    mu_.lock();
    sleepingUntil_.reset();
    takeAccepted(fresh, acceptEnd);
    if (n < 0 && err != EINTR) {
      if (result_.ok()) result_ = Error::New(fmt::format("ожидание соединений: {}", errnoText(err)));
      finish();
      return;
    }
    for (int i = 0; i < n; ++i) handle(evs[i].data.u64);
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) drop(timers_.begin()->second);
    if (pausedUntil_ && now >= *pausedUntil_) {
      pausedUntil_.reset();
      if (accepting_) watch(listen_.get(), EPOLLIN, kListenTag);
    }
    admit();
    if (!accepting_ && conns_.empty()) finish();
    trimIfDue();
  }

  void handle(uint64_t tag) REQUIRES(mu_) {
    if (tag == kListenTag) {
      // accepted before the lock was taken
    } else if (tag == kWakeTag) {
      stopAccepting();
    } else if (tag == kKickTag) {
      uint64_t n;
      while (::read(kick_.get(), &n, sizeof n) > 0) {}
    } else {
      Conn* c = reinterpret_cast<Conn*>(tag);
      if (c->phase == Conn::Reading) {
        readSome(c);
      } else if (c->phase == Conn::Writing) {
        writeSome(c);
      }
    }
  }

  // A large answer (the profiles list, a report) leaves the pages of its JSON tree free inside the
  // allocator's arenas, where they stay until trimmed: 64 answers of 10,000 profiles left 88 MB
  // held 12 s later. Trimmed without the lock, once its answer is gone.
  void trimIfDue() REQUIRES(mu_) {
    if (!trimDue_) return;
    trimDue_ = false;
    mu_.unlock();
    ::malloc_trim(0);
    mu_.lock();
  }

  // Serving is over: every thread ends once the requests still queued have run.
  void finish() REQUIRES(mu_) {
    stopAccepting();
    finished_ = true;
    cv_.notifyAll();
  }

  // After a thread other than the leader changed what the leader waits for: wakes it when it would
  // otherwise sleep past a timer now due earlier, or past the end of serving.
  void kickIfNeeded() REQUIRES(mu_) {
    if (!sleepingUntil_) return;
    const bool over = !accepting_ && conns_.empty();
    const bool sooner = !timers_.empty() && timers_.begin()->first < *sleepingUntil_;
    if (!over && !sooner) return;
    sleepingUntil_.reset();
    uint64_t one = 1;
    (void)!::write(kick_.get(), &one, sizeof one);
  }

  static size_t placesOf(const ServeOptions& opts) { return std::max<size_t>(opts.maxConnections, 1); }

  // Waiting connections cost a descriptor each; never let them take the process's last ones.
  static size_t waitingOf(const ServeOptions& opts) {
    size_t n = opts.maxWaiting;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      const size_t half = size_t(lim.rlim_cur / 2);
      n = std::min(n, half > placesOf(opts) ? half - placesOf(opts) : 0);
    }
    return n;
  }

  void watch(int fd, uint32_t events, uint64_t tag) REQUIRES(mu_) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev);
  }
  void unwatch(int fd) REQUIRES(mu_) { ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr); }

  void poll(Conn* c, uint32_t events) REQUIRES(mu_) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = reinterpret_cast<uint64_t>(c);
    if (::epoll_ctl(ep_.get(), c->polled ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd.get(), &ev) == 0) {
      c->polled = true;
    } else {
      drop(c);  // cannot wait on it: better closed than never answered
    }
  }
  void unpoll(Conn* c) REQUIRES(mu_) {
    if (c->polled) unwatch(c->fd.get());
    c->polled = false;
  }

  void setTimer(Conn* c, std::optional<Clock::time_point> at) REQUIRES(mu_) {
    if (c->expiry) timers_.erase({*c->expiry, c});
    c->expiry = at;
    if (at) timers_.insert({*at, c});
  }

  int waitMs() const REQUIRES(mu_) {
    std::optional<Clock::time_point> next;
    if (!timers_.empty()) next = timers_.begin()->first;
    if (pausedUntil_ && (!next || *pausedUntil_ < *next)) next = pausedUntil_;
    if (!next) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
    return left <= 0 ? 0 : left >= INT32_MAX ? INT32_MAX : int(left) + 1;
  }

  // Once this is done the socket takes no more connections: clients still in the backlog are reset
  // at once and later ones are refused, instead of waiting for an answer that never comes.
  //
  // From then on a request must be complete by readBy_: a client of a real program has written it at
  // once, and a peer that stalls, thousands of times over in the waiting line, must not hold the stop
  // past its limit (each stall took the request limit, a few places at a time).
  void stopAccepting() REQUIRES(mu_) {
    if (!accepting_) return;
    accepting_ = false;
    pausedUntil_.reset();
    readBy_ = Clock::now() + kStopGrace;
    for (auto& [c, owned] : conns_) {
      if (c->phase == Conn::Reading && (!c->expiry || *c->expiry > *readBy_)) setTimer(c, readBy_);
    }
    if (ep_.valid()) {
      unwatch(listen_.get());
      unwatch(wake_);  // it stays readable: the listener is closed for good
    }
    listen_.reset();
  }

  // An accepted connection whose peer the rules let in.
  struct Fresh {
    net::Fd fd;
    uid_t uid;
    Clock::time_point at;
  };

  // Accepts at most 64 connections from the backlog, closing at once those of refused peers. Gives
  // the error that ended it (EAGAIN: the backlog is empty; 0: the batch is full). No lock: the
  // peer rules may ask the system about the peer.
  int acceptBatch(int listenFd, std::vector<Fresh>& out) const {
    for (int i = 0; i < 64; ++i) {
      net::Fd c(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!c.valid()) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        return errno;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !opts_.allowPeer ||
          !opts_.allowPeer(cred.uid) || (opts_.allowProcess && !opts_.allowProcess(cred.uid, cred.pid))) {
        continue;  // refused: closed without a word
      }
      out.push_back(Fresh{std::move(c), cred.uid, Clock::now()});
    }
    return 0;
  }

  void takeAccepted(std::vector<Fresh>& fresh, int end) REQUIRES(mu_) {
    for (Fresh& f : fresh) {
      auto c = std::make_unique<Conn>();
      c->fd = std::move(f.fd);
      c->accepted = f.at;
      c->peer = owners_.of(f.uid, f.at);
      enqueue(std::move(c));
    }
    if (end == 0 || end == EAGAIN || end == EWOULDBLOCK || !accepting_) return;
    if (end == EMFILE || end == ENFILE || end == ENOBUFS || end == ENOMEM) {
      // Out of descriptors or memory for a moment: stop taking new ones for a while rather than
      // lose the socket for good; the connections in hand go on meanwhile.
      unwatch(listen_.get());
      pausedUntil_ = Clock::now() + std::chrono::milliseconds(100);
      return;
    }
    if (!closed_.load()) result_ = Error::New(fmt::format("приём соединения: {}", errnoText(end)));
    stopAccepting();
  }

  void enqueue(std::unique_ptr<Conn> owned) REQUIRES(mu_) {
    Conn* c = owned.get();
    if (places_.TryTake(c->peer)) {
      conns_.emplace(c, std::move(owned));
      startReading(c);
      return;
    }
    if (places_.LineFull()) {
      // The peer with the longest line gives up its newest, unless no line is longer than the
      // newcomer's own peer's, which then goes without.
      std::optional<Conn*> victim = places_.Victim(c->peer);
      if (!victim) return;
      drop(*victim);
    }
    conns_.emplace(c, std::move(owned));
    c->phase = Conn::Waiting;
    c->inLine = places_.Wait(c->peer, c);
    setTimer(c, c->accepted + opts_.deadline);
  }

  // Gives free places to waiting connections, one peer after the other.
  void admit() REQUIRES(mu_) {
    while (std::optional<Conn*> c = places_.Admit()) startReading(*c);
  }

  // c holds a place already.
  void startReading(Conn* c) REQUIRES(mu_) {
    c->phase = Conn::Reading;
    c->scan.emplace(opts_.maxRequest, opts_.maxRequestValues);
    auto until = std::min(Clock::now() + opts_.requestTimeout, c->accepted + opts_.deadline);
    // Once stopping, what has arrived is read and a request still incomplete then is closed.
    if (readBy_) until = std::min(until, *readBy_);
    setTimer(c, until);
    readSome(c);  // the request has usually arrived already
  }

  void readSome(Conn* c) REQUIRES(mu_) {
    char buf[4096];
    for (int i = 0; i < 16; ++i) {
      ssize_t n = ::recv(c->fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        drop(c);
        return;
      }
      if (n == 0) {
        drop(c);  // gone before the request was complete
        return;
      }
      switch (c->scan->feed(std::string_view(buf, size_t(n)))) {
        case FrameScanner::More:
          continue;
        case FrameScanner::Done:
          handOff(c);
          return;
        case FrameScanner::TooBig:
        case FrameScanner::Invalid:
          drop(c);
          return;
      }
    }
    if (!c->polled) poll(c, EPOLLIN);
  }

  void handOff(Conn* c) REQUIRES(mu_) {
    unpoll(c);
    setTimer(c, std::nullopt);  // a handler cannot be stopped; its answer is checked against the deadline
    c->phase = Conn::Handling;
    std::string text = c->scan->take();
    c->scan.reset();
    jobs_.push_back(Job{c, c->fd.get(), std::move(text), c->accepted + opts_.deadline});
  }

  void answered(Answer a) REQUIRES(mu_) {
    Conn* c = a.conn;
    if (!a.answered) {
      drop(c);
      return;
    }
    c->out = std::move(a.out);
    c->sent = a.sent;
    c->phase = Conn::Writing;
    setTimer(c, c->accepted + opts_.deadline);
    writeSome(c);
  }

  void writeSome(Conn* c) REQUIRES(mu_) {
    while (c->sent < c->out.size()) {
      ssize_t n = ::send(c->fd.get(), c->out.data() + c->sent, c->out.size() - c->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!c->polled) poll(c, EPOLLOUT);
          return;
        }
        drop(c);  // the peer is gone: nothing to do
        return;
      }
      c->sent += size_t(n);
    }
    // Leave the peer a clean end of stream even when it sent more than the one request.
    ::shutdown(c->fd.get(), SHUT_WR);
    drop(c);
  }

  // Closes c and gives back its place.
  void drop(Conn* c) REQUIRES(mu_) {
    if (c->out.size() >= kLargeAnswer) trimDue_ = true;
    setTimer(c, std::nullopt);
    if (c->phase == Conn::Waiting) {
      places_.Leave(c->peer, c->inLine);
    } else {
      places_.Release(c->peer);
    }
    // Taken out of epoll first: a copy of the descriptor in another process would keep it there.
    unpoll(c);
    // Closed by whoever next lets go of the lock: closing a socket costs more than the rest of
    // this, and every thread that finishes an answer waits for the lock.
    auto it = conns_.find(c);
    dead_.push_back(std::move(it->second));
    conns_.erase(it);
  }

  void notify(size_t n) EXCLUDES(mu_) {
    for (; n > 0; --n) cv_.notifyOne();
  }

  // Closes the dropped connections without the lock.
  void bury() REQUIRES(mu_) {
    if (dead_.empty()) return;
    auto dead = std::exchange(dead_, {});
    mu_.unlock();
    dead.clear();
    mu_.lock();
  }

  net::Fd& listen_;
  const int wake_;
  const std::atomic<bool>& closed_;
  const Handler handler_;
  const net::Fd kick_;
  const ServeOptions& opts_;
  const size_t cap_;  // threads: one per place and the leader

  net::Mutex mu_;
  net::CondVar cv_;    // a call or the end
  net::CondVar gone_;  // a thread ended
  size_t threads_ GUARDED_BY(mu_) = 0;
  size_t idle_ GUARDED_BY(mu_) = 0;      // threads waiting in follow
  size_t notices_ GUARDED_BY(mu_) = 0;   // calls still to signal on cv_
  size_t calls_ GUARDED_BY(mu_) = 0;     // of those, called and not yet up
  size_t starting_ GUARDED_BY(mu_) = 0;  // threads started and not yet serving
  size_t running_ GUARDED_BY(mu_) = 0;   // requests whose handler runs
  bool leading_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
  bool trimDue_ GUARDED_BY(mu_) = false;                            // a large answer was dropped
  std::optional<Clock::time_point> sleepingUntil_ GUARDED_BY(mu_);  // while the leader waits
  std::deque<Job> jobs_ GUARDED_BY(mu_);

  net::Fd ep_;  // made before any other thread starts, closed after every one has ended
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Conn>> dead_ GUARDED_BY(mu_);  // dropped, not yet closed
  Owners owners_ GUARDED_BY(mu_);
  Places<Conn*> places_ GUARDED_BY(mu_);  // by Owners::of
  std::set<std::pair<Clock::time_point, Conn*>> timers_ GUARDED_BY(mu_);
  bool accepting_ GUARDED_BY(mu_) = true;
  std::optional<Clock::time_point> readBy_ GUARDED_BY(mu_);  // set when accepting stops
  std::optional<Clock::time_point> pausedUntil_ GUARDED_BY(mu_);
  Error result_ GUARDED_BY(mu_);
};

}  // namespace

Error ServeLoop(net::Fd& listenFd, int wake, const std::atomic<bool>& closed, const Handler& handler,
                const ServeOptions& opts) {
  net::Fd kick(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!kick.valid()) {
    int e = errno;
    listenFd.reset();
    return Error::New(fmt::format("eventfd: {}", errnoText(e)));
  }
  Loop loop(listenFd, wake, closed, handler, std::move(kick), opts);
  return loop.Run();
}

}  // namespace tervik::ipc::detail
