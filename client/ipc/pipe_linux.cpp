// The local socket over AF_UNIX stream sockets.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "client/ipc/frame.h"
#include "client/ipc/pipe.h"
#include "client/net/fd.h"
#include "client/net/sync.h"
#include "client/net/task.h"
#include "client/net/text.h"

namespace tervik::ipc {

static_assert(std::is_same_v<PeerId, uid_t>);

const char kSocketPath[] = "/run/tervik.sock";

struct Listener::Native {
  net::Fd fd;
  net::Fd wake;
  dev_t dev;
  ino_t ino;
};

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int e) { return std::strerror(e); }

Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(a.sun_path)) {
    return Error::New(fmt::format("путь сокета слишком длинный или пустой: {}", net::Quote(path)));
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// Waits for fd to become ready for `events`, until `until` or until wake (an eventfd, -1 for none)
// fires. Returns 0 when ready, ETIMEDOUT, ECANCELED (woken) or an errno.
int waitFor(int fd, short events, std::optional<Clock::time_point> until, int wake) {
  for (;;) {
    int ms = -1;
    if (until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) return ETIMEDOUT;
      ms = left > INT32_MAX ? INT32_MAX : int(left) + 1;
    }
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, wake >= 0 ? 2 : 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (wake >= 0 && (p[1].revents & POLLIN)) return ECANCELED;
    if (n > 0 && p[0].revents) return 0;
  }
}

enum class ReadEnd { Value, Closed, TooBig, Invalid, TimedOut, Canceled, Failed };

// Reads through a 4096-byte buffer until the first complete JSON value; bytes after it stay unread.
ReadEnd readValue(int fd, size_t cap, std::optional<Clock::time_point> until, int wake, std::string& out, int& err) {
  FrameScanner scan(cap);
  char buf[4096];
  for (;;) {
    int w = waitFor(fd, POLLIN, until, wake);
    if (w == ETIMEDOUT) return ReadEnd::TimedOut;
    if (w == ECANCELED) return ReadEnd::Canceled;
    if (w != 0) {
      err = w;
      return ReadEnd::Failed;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      err = errno;
      return ReadEnd::Failed;
    }
    if (n == 0) return ReadEnd::Closed;
    switch (scan.feed(std::string_view(buf, size_t(n)))) {
      case FrameScanner::More:
        continue;
      case FrameScanner::Done:
        out = scan.take();
        return ReadEnd::Value;
      case FrameScanner::TooBig:
        return ReadEnd::TooBig;
      case FrameScanner::Invalid:
        return ReadEnd::Invalid;
    }
  }
}

// Writes all of data; 0 or an errno (ETIMEDOUT, ECANCELED when woken).
int writeAll(int fd, std::string_view data, std::optional<Clock::time_point> until, int wake) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      int w = waitFor(fd, POLLOUT, until, wake);
      if (w != 0) return w;
      continue;
    }
    data.remove_prefix(size_t(n));
  }
  return 0;
}

// ---- The server ----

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
  std::list<Conn*>::iterator inLine;        // its place in its peer's line, while Waiting
};

// A request for a worker, and what it reports back.
struct Job {
  Conn* conn;
  int fd;
  std::string text;
  Clock::time_point until;
};
struct Answer {
  Conn* conn = nullptr;
  bool answered = false;  // false: close without an answer
  std::string out;
  size_t sent = 0;
};

// The threads that run the handler. They grow on demand up to one per connection in hand (so a
// minute-long "connect" never makes a "status" wait for a thread) and end after a while idle, apart
// from a few kept warm; reusing threads spares a start and an exit per connection, whose stack
// unmapping made every core of the process flush its TLB.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static constexpr size_t kWarm = 4;
  static constexpr auto kIdle = std::chrono::seconds(10);

  Pool(Handler handler, size_t cap, net::Fd doneFd)
      : handler_(std::move(handler)), cap_(cap), doneFd_(std::move(doneFd)) {}

  int doneFd() const { return doneFd_.get(); }

  // False when no thread at all could be had to take the job.
  bool Submit(Job job) EXCLUDES(mu_) {
    bool spawn = false;
    {
      net::MutexLock lk(mu_);
      jobs_.push_back(std::move(job));
      if (idle_ >= jobs_.size()) {
        cv_.notifyOne();
      } else if (threads_ < cap_) {
        ++threads_;
        spawn = true;
      }
    }
    if (!spawn) return true;
    try {
      std::thread([self = shared_from_this()] { self->work(); }).detach();
      return true;
    } catch (const std::system_error&) {
      net::MutexLock lk(mu_);
      --threads_;
      if (threads_ > 0) return true;  // a running thread takes it when free
      jobs_.pop_back();
      return false;
    }
  }

  std::vector<Answer> TakeAnswers() EXCLUDES(mu_) {
    uint64_t n;
    while (::read(doneFd_.get(), &n, sizeof n) > 0) {}
    net::MutexLock lk(mu_);
    return std::exchange(answers_, {});
  }

  // Waits until every job has run and every thread has ended.
  void Finish() EXCLUDES(mu_) {
    net::MutexLock lk(mu_);
    stop_ = true;
    cv_.notifyAll();
    while (threads_ != 0) gone_.wait(mu_);
  }

 private:
  // Up to kIdle for a job or the stop; whether one came.
  bool awaitJob() REQUIRES(mu_) {
    const auto until = Clock::now() + kIdle;
    while (jobs_.empty() && !stop_) {
      if (!cv_.waitUntil(mu_, until)) return !jobs_.empty() || stop_;
    }
    return true;
  }

  void work() EXCLUDES(mu_) {
    net::MutexLock lk(mu_);
    for (;;) {
      while (jobs_.empty() && !stop_) {
        ++idle_;
        bool woken = awaitJob();
        --idle_;
        if (!woken && threads_ > kWarm) break;
      }
      if (jobs_.empty()) break;  // stopping, or idle for long
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      Answer a;
      a.conn = job.conn;
      try {
        a = run(job);
      } catch (...) {
        // Only the handler may throw, and it is guarded; out of memory here closes the connection.
      }
      lk.lock();
      const bool first = answers_.empty();
      answers_.push_back(std::move(a));
      if (first) {
        lk.unlock();
        uint64_t one = 1;
        (void)!::write(doneFd_.get(), &one, sizeof one);
        lk.lock();
      }
    }
    --threads_;
    gone_.notifyAll();
  }

  Answer run(const Job& job) {
    Answer a;
    a.conn = job.conn;
    std::optional<Request> parsed = ParseRequest(job.text);
    if (!parsed) return a;
    const Request& req = *parsed;
    Response resp;
    bool ok = net::RunSafeWith("сбой в команде {}: {}\n{}", net::Quote(req.Op), [&] { resp = handler_(req); });
    if (!ok) {
      resp = Response{};
      resp.Error = kInternalError;
    }
    // A handler that outlived the connection's deadline gets no answer out; the client sees the failure.
    if (Clock::now() >= job.until) return a;
    a.out = core::Dump(ToJson(resp));
    a.out.push_back('\n');
    // Most answers fit the socket's buffer: written here, the loop only has to close.
    while (a.sent < a.out.size()) {
      ssize_t n = ::send(job.fd, a.out.data() + a.sent, a.out.size() - a.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return a;  // the peer is gone
      }
      a.sent += size_t(n);
    }
    a.answered = true;
    return a;
  }

  const Handler handler_;
  const size_t cap_;
  net::Fd doneFd_;
  net::Mutex mu_;
  net::CondVar cv_, gone_;  // a job or the stop came; a thread ended
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  std::vector<Answer> answers_ GUARDED_BY(mu_);
  size_t threads_ GUARDED_BY(mu_) = 0;
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
};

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
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), uint64_t(uid),
                               [](uint64_t u, const Range& r) { return u < r.first; });
    if (it != ranges_.begin() && uint64_t(uid) < std::prev(it)->second) {
      return (uint64_t(1) << 32) | std::prev(it)->first;  // above every uid: never mistaken for one
    }
    return uid;
  }

 private:
  using Range = std::pair<uint64_t, uint64_t>;  // [first, end) of subordinate uids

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
    ranges_ = parse(text);
  }

  // Lines "owner:first:count"; overlapping ranges are merged.
  static std::vector<Range> parse(std::string_view text) {
    std::vector<Range> out;
    while (!text.empty()) {
      auto nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      auto a = line.find(':');
      auto b = a == std::string_view::npos ? a : line.find(':', a + 1);
      if (b == std::string_view::npos) continue;
      uint64_t first = 0, count = 0;
      if (!number(line.substr(a + 1, b - a - 1), first) || !number(line.substr(b + 1), count) || count == 0) {
        continue;
      }
      out.emplace_back(first, first + count);
    }
    std::sort(out.begin(), out.end());
    std::vector<Range> merged;
    for (const Range& r : out) {
      if (!merged.empty() && r.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, r.second);
      } else {
        merged.push_back(r);
      }
    }
    return merged;
  }

  static bool number(std::string_view t, uint64_t& v) {
    while (!t.empty() && (t.back() == ' ' || t.back() == '\r' || t.back() == '\t')) t.remove_suffix(1);
    if (t.empty() || t.size() > 10) return false;
    v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + uint64_t(c - '0');
    }
    return v <= UINT32_MAX;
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
  std::vector<Range> ranges_;
  Seen seen_;
  Clock::time_point nextCheck_{};
};

// The one thread that accepts, waits on every connection and reads the requests. Connections wait
// in a line per peer (a uid, or a range of subordinate uids: Owners) for one of maxConnections
// places, of which one peer holds at most maxPerPeer; the places go round the peers in turn.
class Loop {
 public:
  // listenFd is the listener's socket (closed here when accepting stops), wake its Close signal.
  Loop(net::Fd& listenFd, int wake, const std::atomic<bool>& closed, std::shared_ptr<Pool> pool,
       const ServeOptions& opts)
      : listen_(listenFd),
        wake_(wake),
        closed_(closed),
        pool_(std::move(pool)),
        opts_(opts),
        owners_(opts.subordinateIds) {
    maxActive_ = std::max<size_t>(opts.maxConnections, 1);
    perPeer_ = std::clamp<size_t>(opts.maxPerPeer, 1, maxActive_);
    // Waiting connections cost a descriptor each; never let them take the process's last ones.
    maxWaiting_ = opts.maxWaiting;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      const size_t half = size_t(lim.rlim_cur / 2);
      maxWaiting_ = std::min(maxWaiting_, half > maxActive_ ? half - maxActive_ : 0);
    }
  }

  ~Loop() {
    // Every worker has ended by now (Finish), so no descriptor here is in use.
    conns_.clear();
  }

  Error Run() {
    ep_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!ep_.valid()) {
      stopAccepting();
      return Error::New(fmt::format("epoll: {}", errnoText(errno)));
    }
    watch(listen_.get(), EPOLLIN, kListenTag);
    watch(wake_, EPOLLIN, kWakeTag);
    watch(pool_->doneFd(), EPOLLIN, kDoneTag);
    if (closed_.load()) stopAccepting();

    epoll_event evs[256];
    while (accepting_ || !conns_.empty()) {
      int n = ::epoll_wait(ep_.get(), evs, 256, waitMs());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (result_.ok()) result_ = Error::New(fmt::format("ожидание соединений: {}", errnoText(errno)));
        break;
      }
      for (int i = 0; i < n; ++i) {
        const uint64_t tag = evs[i].data.u64;
        if (tag == kListenTag) {
          acceptSome();
        } else if (tag == kWakeTag) {
          stopAccepting();
        } else if (tag == kDoneTag) {
          for (Answer& a : pool_->TakeAnswers()) answered(std::move(a));
        } else {
          Conn* c = reinterpret_cast<Conn*>(tag);
          if (c->phase == Conn::Reading) {
            readSome(c);
          } else if (c->phase == Conn::Writing) {
            writeSome(c);
          }
        }
      }
      const auto now = Clock::now();
      while (!timers_.empty() && timers_.begin()->first <= now) drop(timers_.begin()->second);
      if (pausedUntil_ && now >= *pausedUntil_) {
        pausedUntil_.reset();
        if (accepting_) watch(listen_.get(), EPOLLIN, kListenTag);
      }
      admit();
    }
    stopAccepting();
    return result_;
  }

 private:
  static constexpr uint64_t kListenTag = 1, kWakeTag = 2, kDoneTag = 3;
  static constexpr auto kStopGrace = std::chrono::milliseconds(500);

  struct Peer {
    size_t active = 0;
    std::list<Conn*> line;
  };

  void watch(int fd, uint32_t events, uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev);
  }
  void unwatch(int fd) { ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr); }

  void poll(Conn* c, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = reinterpret_cast<uint64_t>(c);
    if (::epoll_ctl(ep_.get(), c->polled ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd.get(), &ev) == 0) {
      c->polled = true;
    } else {
      drop(c);  // cannot wait on it: better closed than never answered
    }
  }
  void unpoll(Conn* c) {
    if (c->polled) unwatch(c->fd.get());
    c->polled = false;
  }

  void setTimer(Conn* c, std::optional<Clock::time_point> at) {
    if (c->expiry) timers_.erase({*c->expiry, c});
    c->expiry = at;
    if (at) timers_.insert({*at, c});
  }

  int waitMs() const {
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
  void stopAccepting() {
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

  void acceptSome() {
    for (int i = 0; i < 64 && accepting_; ++i) {
      int cfd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (cfd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) return;
        if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          // Out of descriptors or memory for a moment: stop taking new ones for a while rather than
          // lose the socket for good; the connections in hand go on meanwhile.
          unwatch(listen_.get());
          pausedUntil_ = Clock::now() + std::chrono::milliseconds(100);
          return;
        }
        if (closed_.load()) {
          stopAccepting();
          return;
        }
        result_ = Error::New(fmt::format("приём соединения: {}", errnoText(e)));
        stopAccepting();
        return;
      }
      auto c = std::make_unique<Conn>();
      c->fd.reset(cfd);
      c->accepted = Clock::now();
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !opts_.allowPeer ||
          !opts_.allowPeer(cred.uid) || (opts_.allowProcess && !opts_.allowProcess(cred.uid, cred.pid))) {
        continue;  // refused: closed without a word
      }
      c->peer = owners_.of(cred.uid, c->accepted);
      enqueue(std::move(c));
    }
  }

  void enqueue(std::unique_ptr<Conn> owned) {
    Conn* c = owned.get();
    Peer& p = peers_[c->peer];
    if (p.line.empty() && p.active < perPeer_ && active_ < maxActive_) {
      conns_.emplace(c, std::move(owned));
      startReading(c);
      return;
    }
    if (waiting_ >= maxWaiting_) {
      // The line is full: the peer with the longest line gives up its newest, unless that is the
      // newcomer's own peer (or no line is longer than its own), which then goes without.
      Peer* longest = nullptr;
      for (auto& [uid, q] : peers_) {
        if (!longest || q.line.size() > longest->line.size()) longest = &q;
      }
      if (longest == nullptr || longest == &p || longest->line.size() <= p.line.size()) {
        if (p.active == 0 && p.line.empty()) peers_.erase(c->peer);
        return;
      }
      drop(longest->line.back());
    }
    conns_.emplace(c, std::move(owned));
    c->phase = Conn::Waiting;
    p.line.push_back(c);
    c->inLine = std::prev(p.line.end());
    ++waiting_;
    setTimer(c, c->accepted + opts_.deadline);
  }

  // Gives free places to waiting connections, one peer after the other.
  void admit() {
    while (active_ < maxActive_ && waiting_ > 0) {
      auto pick = peers_.end();
      auto eligible = [&](const std::pair<const uint64_t, Peer>& e) {
        return !e.second.line.empty() && e.second.active < perPeer_;
      };
      pick = std::find_if(peers_.upper_bound(turn_), peers_.end(), eligible);
      if (pick == peers_.end()) pick = std::find_if(peers_.begin(), peers_.end(), eligible);
      if (pick == peers_.end()) return;
      turn_ = pick->first;
      Conn* c = pick->second.line.front();
      pick->second.line.pop_front();
      --waiting_;
      startReading(c);
    }
  }

  void startReading(Conn* c) {
    c->phase = Conn::Reading;
    ++active_;
    ++peers_[c->peer].active;
    c->scan.emplace(opts_.maxRequest, opts_.maxRequestValues);
    auto until = std::min(Clock::now() + opts_.requestTimeout, c->accepted + opts_.deadline);
    // Once stopping, what has arrived is read and a request still incomplete then is closed.
    if (readBy_) until = std::min(until, *readBy_);
    setTimer(c, until);
    readSome(c);  // the request has usually arrived already
  }

  void readSome(Conn* c) {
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

  void handOff(Conn* c) {
    unpoll(c);
    setTimer(c, std::nullopt);  // a handler cannot be stopped; its answer is checked against the deadline
    c->phase = Conn::Handling;
    std::string text = c->scan->take();
    c->scan.reset();
    if (!pool_->Submit(Job{c, c->fd.get(), std::move(text), c->accepted + opts_.deadline})) drop(c);
  }

  void answered(Answer a) {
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

  void writeSome(Conn* c) {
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
  void drop(Conn* c) {
    setTimer(c, std::nullopt);
    auto it = peers_.find(c->peer);
    if (it != peers_.end()) {
      Peer& p = it->second;
      if (c->phase == Conn::Waiting) {
        p.line.erase(c->inLine);
        --waiting_;
      } else {
        --p.active;
        --active_;
      }
      if (p.active == 0 && p.line.empty()) peers_.erase(it);
    }
    // Taken out of epoll first: a copy of the descriptor in another process would keep it there.
    unpoll(c);
    conns_.erase(c);
  }

  net::Fd& listen_;
  const int wake_;
  const std::atomic<bool>& closed_;
  std::shared_ptr<Pool> pool_;
  const ServeOptions& opts_;
  size_t maxActive_, perPeer_, maxWaiting_;
  net::Fd ep_;
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns_;
  Owners owners_;
  std::map<uint64_t, Peer> peers_;  // by Owners::of
  uint64_t turn_ = 0;
  size_t active_ = 0, waiting_ = 0;
  std::set<std::pair<Clock::time_point, Conn*>> timers_;
  bool accepting_ = true;
  std::optional<Clock::time_point> readBy_;  // set when accepting stops
  std::optional<Clock::time_point> pausedUntil_;
  Error result_;
};

}  // namespace

const Error& ErrNoService() {
  static const Error e = Error::New(kNoService);
  return e;
}

bool DefaultPeerAllowed(PeerId uid) {
  if (uid == 0) return true;
  if (uid < 1000) return false;  // system accounts
  // 60000..65535 holds distribution-reserved and systemd's dynamic service accounts and nobody; only
  // systemd-homed people live there. Directory accounts (LDAP, AD through sssd) lie above 65535.
  if (uid < 60000) return true;
  if (uid <= 65535) return uid >= 60001 && uid <= 60513;
  return uid != uid_t(-1) && uid != uid_t(-2);  // -1 and -2 stand for "no such user"
}

Result<std::shared_ptr<Listener>> Listen(const std::string& path) {
  auto addr = address(path);
  if (!addr) return addr.error();

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Error::New(fmt::format("{} существует и не является сокетом", path));
    }
    // Non-blocking: a live server whose backlog is full answers EAGAIN instead of holding us up.
    net::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.valid()) return Error::New(fmt::format("сокет: {}", errnoText(errno)));
    int e = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) == 0 ? 0 : errno;
    if (e == 0 || e == EAGAIN) return Error::New(fmt::format("на {} уже отвечает другая служба", path));
    if (e != ECONNREFUSED) return Error::New(fmt::format("проверка {}: {}", path, errnoText(e)));
    // Nobody listens: the file was left by a server that died.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Error::New(fmt::format("удаление старого сокета {}: {}", path, errnoText(errno)));
    }
  }

  // Non-blocking: the one serving thread must never sit in accept.
  net::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Error::New(fmt::format("сокет: {}", errnoText(errno)));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    return Error::New(fmt::format("привязка к {}: {}", path, errnoText(errno)));
  }
  // Everyone may connect; the peer check after accept decides who is answered.
  if (::chmod(path.c_str(), 0666) != 0 || ::lstat(path.c_str(), &st) != 0 || ::listen(fd.get(), 512) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return Error::New(fmt::format("открытие {}: {}", path, errnoText(e)));
  }
  net::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    int e = errno;
    ::unlink(path.c_str());
    return Error::New(fmt::format("eventfd: {}", errnoText(e)));
  }
  return std::shared_ptr<Listener>(new Listener(
      std::make_unique<Listener::Native>(Listener::Native{std::move(fd), std::move(wake), st.st_dev, st.st_ino}),
      path));
}

Listener::Listener(std::unique_ptr<Native> native, std::string path)
    : native_(std::move(native)), path_(std::move(path)) {}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(native_->wake.get(), &one, sizeof one);
  // Remove the file only while it is still ours: a newer server may have replaced it.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == native_->dev && st.st_ino == native_->ino)
    ::unlink(path_.c_str());
}

Error Serve(Listener& l, const Handler& handler, const Context& ctx, const ServeOptions& opts) {
  if (l.closed_.load()) {
    l.native_->fd.reset();
    return Error();
  }
  if (!l.native_->fd.valid()) return Error::New("сокет службы уже закрыт");  // an earlier Serve ended on an error
  net::OnDone stop(ctx, [&l] { l.Close(); });
  net::Fd done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!done.valid()) {
    int e = errno;
    l.native_->fd.reset();
    return Error::New(fmt::format("eventfd: {}", errnoText(e)));
  }
  auto pool = std::make_shared<Pool>(handler, std::max<size_t>(opts.maxConnections, 1), std::move(done));
  Error result;
  {
    Loop loop(l.native_->fd, l.native_->wake.get(), l.closed_, pool, opts);
    result = loop.Run();
    pool->Finish();  // before the loop closes what the workers may still write on
  }
  return result;
}

Result<Response> Call(const Context& ctx, const Request& req, const std::string& path) {
  auto addr = address(path);
  if (!addr) return ErrNoService();

  net::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return ErrNoService();
  {
    // The connect limit: 3 seconds, or the caller's deadline when that comes first. Kept as a plain
    // time rather than a child context so a call costs no timer.
    auto limit = Clock::now() + std::chrono::seconds(3);
    if (auto d = ctx.deadline(); d && *d < limit) limit = *d;
    for (;;) {
      if (ctx.done() || Clock::now() >= limit) return ErrNoService();
      if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) == 0) break;
      if (errno == EINTR) continue;
      // A full backlog: the server is busy, wait for a free place within the limit.
      if (errno == EAGAIN) {
        auto pause = std::min<Clock::duration>(std::chrono::milliseconds(20), limit - Clock::now());
        if (pause > Clock::duration::zero() && !ctx.sleep(pause)) return ErrNoService();
        continue;
      }
      return ErrNoService();
    }
  }

  net::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Error::New(fmt::format("eventfd: {}", errnoText(errno)));
  int wfd = wake.get();
  net::OnDone onDone(ctx, [wfd] {
    uint64_t one = 1;
    (void)!::write(wfd, &one, sizeof one);
  });
  auto until = ctx.deadline();
  auto ctxError = [&](int e) -> Error {
    if (e == ETIMEDOUT) return net::ErrDeadline();
    if (e == ECANCELED) return !ctx.err().ok() ? ctx.err() : net::ErrCanceled();
    return Error();
  };

  std::string out = core::Dump(ToJson(req));
  out.push_back('\n');
  if (int e = writeAll(sock.get(), out, until, wfd); e != 0) {
    if (auto ce = ctxError(e); !ce.ok()) return ce;
    return Error::New(fmt::format("отправка запроса службе: {}", errnoText(e)));
  }

  std::string text;
  int err = 0;
  switch (readValue(sock.get(), kMaxResponse, until, wfd, text, err)) {
    case ReadEnd::Value:
      break;
    case ReadEnd::Closed:
      return Error::New("служба закрыла соединение без ответа");
    case ReadEnd::TooBig:
      return Error::New("ответ службы слишком велик");
    case ReadEnd::Invalid:
      return Error::New("ответ службы не является JSON");
    case ReadEnd::TimedOut:
      return net::ErrDeadline();
    case ReadEnd::Canceled:
      return ctxError(ECANCELED);
    case ReadEnd::Failed:
      return Error::New(fmt::format("чтение ответа службы: {}", errnoText(err)));
  }
  std::optional<Response> resp = ParseResponse(text);
  if (!resp) return Error::New("ответ службы не является JSON");
  return std::move(*resp);
}

}  // namespace tervik::ipc
