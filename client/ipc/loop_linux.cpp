#include "client/ipc/loop_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "client/ipc/frame.h"
#include "client/ipc/share.h"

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
        owners_(opts.subordinateIds),
        places_(placesOf(opts), std::clamp<size_t>(opts.maxPerPeer, 1, placesOf(opts)), waitingOf(opts)) {}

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
  void admit() {
    while (std::optional<Conn*> c = places_.Admit()) startReading(*c);
  }

  // c holds a place already.
  void startReading(Conn* c) {
    c->phase = Conn::Reading;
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
    if (c->phase == Conn::Waiting) {
      places_.Leave(c->peer, c->inLine);
    } else {
      places_.Release(c->peer);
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
  net::Fd ep_;
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns_;
  Owners owners_;
  Places<Conn*> places_;  // by Owners::of
  std::set<std::pair<Clock::time_point, Conn*>> timers_;
  bool accepting_ = true;
  std::optional<Clock::time_point> readBy_;  // set when accepting stops
  std::optional<Clock::time_point> pausedUntil_;
  Error result_;
};

}  // namespace

Error ServeLoop(net::Fd& listenFd, int wake, const std::atomic<bool>& closed, std::shared_ptr<Pool> pool,
                const ServeOptions& opts) {
  Loop loop(listenFd, wake, closed, pool, opts);
  Error result = loop.Run();
  pool->Finish();  // before the loop closes what the workers may still write on
  return result;
}

}  // namespace tervik::ipc::detail
