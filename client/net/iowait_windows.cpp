// WSAPoll cannot wait on anything but sockets, so the wake is a flag and each wait is cut into
// short slices that look at it.
#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "client/net/iowait.h"

namespace tervik::net {

namespace {
// Bounds how long a Signal can go unnoticed: a wait of 120 ms is cut into slices of about 50, 50
// and 20.
constexpr int kSliceMs = 50;
}

bool StartSockets() {
  // Threads may race to the first call: latecomers block until ok is set, and a failed start is
  // not tried again.
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WSADATA d;
    ok = ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  });
  return ok;
}

IoWake::IoWake() { ok_ = StartSockets(); }

IoWake::~IoWake() = default;

void IoWake::Signal() { woken_ = true; }

int WaitIo(IoWake& wake, std::vector<IoItem>& items, int ms) {
  std::vector<WSAPOLLFD> pfds;
  for (auto& it : items) {
    SHORT ev = 0;
    if (it.read) ev |= POLLRDNORM;
    if (it.write) ev |= POLLWRNORM;
    pfds.push_back({SOCKET(it.sock), ev, 0});
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // The flag is never cleared, so after one Signal later waits return 1 here before polling a
    // socket.
    if (wake.woken_) return 1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    int slice = int(std::min<int64_t>(left, kSliceMs));
    int n;
    // WSAPoll fails on an empty set, so without sockets the slice is slept through.
    if (pfds.empty()) {
      ::Sleep(DWORD(slice));
      n = 0;
    } else {
      n = ::WSAPoll(pfds.data(), ULONG(pfds.size()), slice);
    }
    if (n < 0) return -1;
    // A quiet slice is not the end of the wait; flag and remaining time are checked again.
    if (n == 0) continue;
    for (size_t i = 0; i < pfds.size(); i++) {
      items[i].readable = pfds[i].revents & (POLLRDNORM | POLLERR | POLLHUP);
      items[i].writable = pfds[i].revents & POLLWRNORM;
    }
    return n;
  }
}

}  // namespace tervik::net
