#include "client/ipc/pool_linux.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "client/net/task.h"
#include "client/net/text.h"

namespace tervik::ipc::detail {

bool Pool::Submit(Job job) {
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

std::vector<Answer> Pool::TakeAnswers() {
  uint64_t n;
  while (::read(doneFd_.get(), &n, sizeof n) > 0) {}
  net::MutexLock lk(mu_);
  return std::exchange(answers_, {});
}

void Pool::Finish() {
  net::MutexLock lk(mu_);
  stop_ = true;
  cv_.notifyAll();
  while (threads_ != 0) gone_.wait(mu_);
}

// Up to kIdle for a job or the stop; whether one came.
bool Pool::awaitJob() {
  const auto until = Clock::now() + kIdle;
  while (jobs_.empty() && !stop_) {
    if (!cv_.waitUntil(mu_, until)) return !jobs_.empty() || stop_;
  }
  return true;
}

void Pool::work() {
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

Answer Pool::run(const Job& job) {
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

}  // namespace tervik::ipc::detail
