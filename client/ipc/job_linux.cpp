#include "client/ipc/job_linux.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "client/net/task.h"
#include "client/net/text.h"

namespace tervik::ipc::detail {

Answer RunJob(const Handler& handler, const Job& job) {
  Answer a;
  a.conn = job.conn;
  std::optional<Request> parsed = ParseRequest(job.text);
  if (!parsed) return a;
  const Request& req = *parsed;
  Response resp;
  bool ok = net::RunSafeWith("сбой в команде {}: {}\n{}", net::Quote(req.Op), [&] { resp = handler(req); });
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
