// The socket server on Linux: accepts, waits on every connection with epoll, reads the requests,
// runs the handler and writes the answers, on a few threads that take turns.
#pragma once

#include <atomic>
#include <memory>

#include "client/ipc/pipe.h"
#include "client/ipc/job_linux.h"
#include "client/net/fd.h"

namespace tervik::ipc::detail {

// Serves on the caller's thread and on threads of its own until accepting stops (the listener
// closed, wake signalled, or accept failed: that error), every connection it accepted is answered
// or closed and every handler call has returned. listenFd is closed here when accepting stops.
Error ServeLoop(net::Fd& listenFd, int wake, const std::atomic<bool>& closed, const Handler& handler,
                const ServeOptions& opts);

}  // namespace tervik::ipc::detail
