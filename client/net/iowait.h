// Waiting on sockets for the DNS lookups, one implementation per platform (iowait_linux.cpp,
// iowait_windows.cpp). Internal to the package.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace tervik::net {

// Sockets start working in this process (WSAStartup on Windows); true when usable.
bool StartSockets();

// A wake-up that another thread can signal to end a WaitIo early.
class IoWake {
 public:
  IoWake();
  ~IoWake();
  IoWake(const IoWake&) = delete;
  IoWake& operator=(const IoWake&) = delete;
  bool ok() const { return ok_; }
  // Safe from any thread, any number of times.
  void Signal();

 private:
  friend int WaitIo(IoWake&, std::vector<struct IoItem>&, int);
  bool ok_ = false;
  int fd_[2] = {-1, -1};            // a pipe, where the platform waits on descriptors
  std::atomic<bool> woken_{false};  // where it cannot
};

struct IoItem {
  int64_t sock = -1;
  bool read = false, write = false;         // wanted
  bool readable = false, writable = false;  // found (an error or hang-up counts as readable)
};

// Waits up to ms milliseconds for one of items (or the wake). >0: something is ready (or the wake
// fired), 0: the time ran out, <0: the wait failed.
int WaitIo(IoWake& wake, std::vector<IoItem>& items, int ms);

}  // namespace tervik::net
