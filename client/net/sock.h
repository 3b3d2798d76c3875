// The one owner of a socket: closed on every path with the platform's own call (close on Linux,
// closesocket on Windows, where a socket is no C runtime descriptor). Moves but never copies.
#pragma once

#include <utility>

namespace tervik::net {

// sock_linux.cpp, sock_windows.cpp.
void CloseSocket(int s);

class Socket {
 public:
  Socket() = default;
  explicit Socket(int s) : s_(s) {}
  ~Socket() { reset(); }
  Socket(Socket&& o) noexcept : s_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int get() const { return s_; }
  bool valid() const { return s_ >= 0; }
  int release() { return std::exchange(s_, -1); }
  void reset(int s = -1) {
    if (s_ >= 0) CloseSocket(s_);
    s_ = s;
  }

 private:
  int s_ = -1;
};

}  // namespace tervik::net
