// The socket server's one thread on Linux: accepts, waits on every connection with epoll, reads the
// requests, hands them to the pool and finishes what the workers could not write.
#pragma once

#include <atomic>
#include <memory>

#include "client/ipc/pipe.h"
#include "client/ipc/pool_linux.h"
#include "client/net/fd.h"

namespace tervik::ipc::detail {

// Runs until accepting stops (the listener closed, wake signalled, or accept failed: that error) and
// every connection it accepted is answered or closed. listenFd is closed here when accepting stops.
// The caller finishes the pool afterwards.
Error ServeLoop(net::Fd& listenFd, int wake, const std::atomic<bool>& closed, std::shared_ptr<Pool> pool,
                const ServeOptions& opts);

}  // namespace tervik::ipc::detail
