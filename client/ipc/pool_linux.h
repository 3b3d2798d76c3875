// The threads that run the service's request handler on Linux, fed by the socket's loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "client/ipc/pipe.h"
#include "client/ipc/socket_linux.h"
#include "client/net/fd.h"
#include "client/net/sync.h"

namespace tervik::ipc::detail {

struct Conn;  // the loop's record of a connection; a worker only carries it back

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

  // doneFd: an eventfd the pool signals when answers wait to be taken.
  Pool(Handler handler, size_t cap, net::Fd doneFd)
      : handler_(std::move(handler)), cap_(cap), doneFd_(std::move(doneFd)) {}

  int doneFd() const { return doneFd_.get(); }

  // False when no thread at all could be had to take the job.
  bool Submit(Job job) EXCLUDES(mu_);

  std::vector<Answer> TakeAnswers() EXCLUDES(mu_);

  // Waits until every job has run and every thread has ended.
  void Finish() EXCLUDES(mu_);

 private:
  bool awaitJob() REQUIRES(mu_);
  void work() EXCLUDES(mu_);
  Answer run(const Job& job);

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

}  // namespace tervik::ipc::detail
