// The work a serving thread does for one request on Linux, apart from the loop that finds it.
#pragma once

#include <cstddef>
#include <string>

#include "client/ipc/pipe.h"
#include "client/ipc/socket_linux.h"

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

// What a serving thread does with a request: parses it, runs the handler (a crash becomes the
// internal-error answer), and writes as much of the answer as the socket takes at once, which is
// the whole of most; the loop finishes the rest. No answer when the request does not parse or the
// handler ran past the connection's deadline.
Answer RunJob(const Handler& handler, const Job& job);

}  // namespace tervik::ipc::detail
