// Helpers for running the real program on a private X server: child processes, the program's
// window on the display, what is drawn in it, and the window manager's close.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/net/testing/poll.h"

// Last: Xlib's macros (None, Status, Bool) would break headers included after it.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

extern char** environ;

namespace tervik::app::testing {

using namespace std::chrono_literals;
using net::testing::Eventually;

inline std::string binDir() {
  const char* b = std::getenv("TERVIK_TEST_BIN");
  return b ? b : ".";
}

inline std::string which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    auto cand = p.substr(i, j - i) + "/" + name;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    i = j + 1;
  }
  return "";
}

// A child process, killed and reaped with the object.
class Child {
 public:
  Child() = default;
  // Starts argv; when outFd >= 0 the child's standard output goes there.
  // errFile, when given, receives the child's standard error.
  Child(const std::vector<std::string>& argv, int outFd = -1, const std::string& errFile = "") {
    std::vector<std::string> copy = argv;
    std::vector<char*> a;
    for (auto& s : copy) a.push_back(s.data());
    a.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int err = errFile.empty() ? -1 : ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Dies with the test, even when the test itself crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) _exit(127);
      ::dup2(outFd >= 0 ? outFd : devnull, 1);
      ::dup2(err >= 0 ? err : devnull, 2);
      ::execve(a[0], a.data(), environ);
      _exit(127);
    }
    if (pid_ < 0) pid_ = 0;
    ::close(devnull);
    if (err >= 0) ::close(err);
  }
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, 0)) {}
  Child& operator=(Child&& o) noexcept {
    stop();
    pid_ = std::exchange(o.pid_, 0);
    return *this;
  }
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    return ::waitpid(pid_, &status_, WNOHANG) == 0;
  }
  // Waits for the end, at most limit; the exit status or -1.
  int wait(std::chrono::milliseconds limit) {
    if (!Eventually([&] { return !running(); }, limit)) return -1;
    pid_ = 0;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!Eventually([&] { return !running(); }, 3s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  int status_ = 0;
};

// Reads one line a child writes to a pipe (the display number, the bus address).
inline std::string readLine(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  while (std::chrono::steady_clock::now() < end) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return out;
      out.push_back(c);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    } else {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    }
  }
  return out;
}

// Windows come and go while the tests walk the tree; Xlib's default handler would end the process
// on the first one that vanished in between.
inline Display* openDisplay(const std::string& name) {
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  return XOpenDisplay(name.c_str());
}

struct XWindow {
  Window id = 0;
  int width = 0, height = 0;
  bool viewable = false;
};

// The window's name as UTF-8 (_NET_WM_NAME, which GTK sets; WM_NAME holds only Latin-1).
inline std::string windowName(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False, utf8, &type, &format, &n, &after,
                         &data) == 0 &&
      data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return out;
}

// The process that owns the window (_NET_WM_PID, which GTK sets), 0 when unknown.
inline long windowPid(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                         &after, &data) == 0 &&
      data) {
    if (n == 1 && format == 32) pid = *reinterpret_cast<long*>(data);
    XFree(data);
  }
  return pid;
}

// The program's top window ("tervik", the largest of that name) on display; of process pid when
// given.
inline std::optional<XWindow> findWindow(Display* d, long pid = 0) {
  std::optional<XWindow> best;
  std::function<void(Window)> walk = [&](Window w) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      if (std::string(name) == "tervik" && (pid == 0 || windowPid(d, w) == pid)) {
        XWindowAttributes at{};
        if (XGetWindowAttributes(d, w, &at) && (!best || at.width * at.height > best->width * best->height))
          best = XWindow{w, at.width, at.height, at.map_state == IsViewable};
      }
      XFree(name);
    }
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
      for (unsigned i = 0; i < n; ++i) walk(kids[i]);
      if (kids) XFree(kids);
    }
  };
  walk(DefaultRootWindow(d));
  return best;
}

// Whether a window whose name is exactly `name` exists (the tray's fallback icon carries its
// tooltip text as its name when no indicator host runs).
inline bool windowNamed(Display* d, const std::string& want) {
  bool found = false;
  std::function<void(Window)> walk = [&](Window w) {
    found = found || windowName(d, w) == want;
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
      for (unsigned i = 0; i < n; ++i) walk(kids[i]);
      if (kids) XFree(kids);
    }
  };
  walk(DefaultRootWindow(d));
  return found;
}

// Pixels of the window that differ from the page's background colour: text and pictures drawn.
inline long drawnPixels(Display* d, Window w, int width, int height) {
  XImage* img = XGetImage(d, w, 0, 0, width, height, AllPlanes, ZPixmap);
  if (!img) return 0;
  long n = 0;
  for (int y = 0; y < height; y += 2)
    for (int x = 0; x < width; x += 2) {
      unsigned long p = XGetPixel(img, x, y);
      int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      if (std::abs(r - 7) + std::abs(g - 12) + std::abs(b - 20) > 60) ++n;
    }
  XDestroyImage(img);
  return n;
}

// What a window manager sends when the user closes a window.
inline void closeWindow(Display* d, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
}

}  // namespace tervik::app::testing
