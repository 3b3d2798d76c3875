// The real program under Xvfb, driven through WebKitWebDriver, against the real service. Each test
// starts its own X server, session bus, service and driver on temporary paths and stops them all.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <httplib.h>

#include "client/core/json.h"
#include "client/net/testing/poll.h"
#include "client/net/testing/servers.h"
#include "client/net/testing/tempdir.h"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace tervik::app {
namespace {

using namespace std::chrono_literals;
using core::Json;
using net::testing::Eventually;

std::string binDir() {
  const char* b = std::getenv("TERVIK_TEST_BIN");
  return b ? b : ".";
}

std::string which(const std::string& name) {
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
  Child(const std::vector<std::string>& argv, int outFd = -1) {
    std::vector<char*> a;
    std::vector<std::string> copy = argv;
    for (auto& s : copy) a.push_back(s.data());
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (outFd < 0) posix_spawn_file_actions_adddup2(&fa, devnull, 1);
    posix_spawn_file_actions_adddup2(&fa, devnull, 2);
    if (::posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(devnull);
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
std::string readLine(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  while (std::chrono::steady_clock::now() < end) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return out;
      out.push_back(c);
    } else if (n == 0) {
      break;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  return out;
}

int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

struct XWindow {
  Window id = 0;
  int width = 0, height = 0;
  bool viewable = false;
};

// The program's top window ("tervik", the largest of that name) on display.
std::optional<XWindow> findWindow(Display* d) {
  std::optional<XWindow> best;
  std::function<void(Window)> walk = [&](Window w) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      if (std::string(name) == "tervik") {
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

// Pixels of the window that differ from the page's background colour: text and pictures drawn.
long drawnPixels(Display* d, Window w, int width, int height) {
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
void closeWindow(Display* d, Window w) {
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

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program = binDir() + "/app/tervik";
    std::string service = binDir() + "/client/service/tervik-service";
    if (std::getenv("TERVIK_NO_NETNS"))
      GTEST_SKIP() << "no private network namespace (needs root): the program would reach its built-in hosts";
    for (const char* tool : {"Xvfb", "WebKitWebDriver", "dbus-daemon"}) {
      if (which(tool).empty())
        GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs xvfb, webkit2gtk-driver, dbus)";
    }
    if (::access(program.c_str(), X_OK) != 0 || ::access(service.c_str(), X_OK) != 0)
      GTEST_SKIP() << "tervik or tervik-service not built";

    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    xvfb = Child({which("Xvfb"), "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, p[1]);
    ::close(p[1]);
    std::string disp = readLine(p[0], 10s);
    ::close(p[0]);
    ASSERT_FALSE(disp.empty()) << "Xvfb gave no display";
    display = ":" + disp;
    ::setenv("DISPLAY", display.c_str(), 1);

    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    bus = Child({which("dbus-daemon"), "--session", "--nofork", "--nosyslog", "--print-address=1"}, p[1]);
    ::close(p[1]);
    std::string addr = readLine(p[0], 10s);
    ::close(p[0]);
    ASSERT_FALSE(addr.empty()) << "no session bus";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
    // The web view's data and the tray picture go to this test's folder.
    ::setenv("XDG_CACHE_HOME", dir.file("cache").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);

    sock = dir.file("s.sock");
    svc = Child({service, "debug", "--data", dir.file("data"), "--socket", sock, "--key", dir.file("key")});
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(sock); }, 10s)) << "service did not listen";

    port = freePort();
    driver = Child({which("WebKitWebDriver"), "--port=" + std::to_string(port)});
    http = std::make_unique<httplib::Client>("127.0.0.1", port);
    http->set_read_timeout(60, 0);
    ASSERT_TRUE(Eventually([&] {
      auto r = http->Get("/status");
      return r && r->status == 200;
    }, 10s)) << "WebKitWebDriver did not answer";

    x = XOpenDisplay(display.c_str());
    ASSERT_NE(x, nullptr);
  }

  void TearDown() override {
    if (!session.empty()) http->Delete("/session/" + session);
    if (x) XCloseDisplay(x);
    driver.stop();
    svc.stop();
    bus.stop();
    xvfb.stop();
  }

  Json wd(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    httplib::Result r = method == "GET"      ? http->Get(path)
                        : method == "DELETE" ? http->Delete(path)
                                             : http->Post(path, body.dump(), "application/json");
    if (!r) return Json{{"error", "no answer"}};
    auto j = Json::parse(r->body, nullptr, false);
    return j.is_discarded() ? Json{{"error", r->body}} : j["value"];
  }

  void startSession(std::vector<std::string> extra) {
    std::vector<std::string> args{"--automation", "--socket", sock};
    args.insert(args.end(), extra.begin(), extra.end());
    Json caps = {{"capabilities",
                  {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program}, {"args", args}}}}}}}};
    auto v = wd("POST", "/session", caps);
    ASSERT_TRUE(v.contains("sessionId")) << v.dump();
    session = v["sessionId"];
  }

  // Runs script (a function body; `done` is its callback) in the page and gives what it passed.
  Json run(const std::string& body) {
    Json req = {{"script", "const done = arguments[arguments.length - 1];\n" + body}, {"args", Json::array()}};
    return wd("POST", "/session/" + session + "/execute/async", req);
  }
  Json eval(const std::string& expr) { return run("done(" + expr + ");"); }

  pid_t programPid() {
    // The program is the driver's child.
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
      auto name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
      if (ec || exe != std::filesystem::path(program)) continue;
      std::ifstream st(e.path() / "stat");
      std::string s((std::istreambuf_iterator<char>(st)), {});
      auto close = s.rfind(')');
      int ppid = 0;
      char state;
      if (close != std::string::npos && sscanf(s.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
          ppid == driver.pid())
        return std::stoi(name);
    }
    return 0;
  }

  net::testing::TempDir dir;
  std::string program, display, sock, session;
  Child xvfb, bus, svc, driver;
  int port = 0;
  std::unique_ptr<httplib::Client> http;
  Display* x = nullptr;
};

TEST_F(WindowTest, PageBridgeCloseAndSecondStart) {
  // A loopback web server the page must not be able to reach.
  net::testing::HttpServer web;
  std::atomic<int> hits{0};
  web.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("x", "text/plain");
  });
  web.start();

  startSession({});
  EXPECT_EQ(wd("GET", "/session/" + session + "/title"), "tervik");
  EXPECT_EQ(wd("GET", "/session/" + session + "/url"), "tervik://app/index.html");

  // The page shows the service's answer: a fresh service has no subscription, so the setup view.
  EXPECT_TRUE(Eventually([&] {
    return eval("(() => { const e = document.getElementById('v-setup'); return !!e && e.getClientRects().length > 0; })()") ==
           true;
  }, 15s)) << "the page never showed the service's status";

  // Calls in flight at once, each answered with its own result.
  auto both = run(R"(
    const b = window.bridge;
    Promise.all([b.invoke("Call", {op: "status"}), b.invoke("Call", {op: "presets"}), b.invoke("Version"),
                 b.invoke("ServiceState"), b.invoke("Relaunched")])
      .then((r) => done(r), (e) => done("rejected: " + e.message));)");
  ASSERT_TRUE(both.is_array()) << both.dump();
  ASSERT_EQ(both.size(), 5u);
  EXPECT_EQ(both[0]["status"]["hasSub"], false) << both[0].dump();
  EXPECT_FALSE(both[0].contains("presets"));
  EXPECT_FALSE(both[1]["presets"].empty()) << both[1].dump();
  EXPECT_TRUE(both[2].is_string());
  EXPECT_TRUE(both[3].is_string());
  EXPECT_EQ(both[4], false);

  // A bad call is a rejected promise with a clear text, and the page goes on.
  EXPECT_EQ(run(R"(window.bridge.invoke("Copy", 5).then(() => done("resolved"), (e) => done(e.message));)"),
            "Copy: аргумент 1 должен быть: строка");

  // Nothing from the network: a fetch and a picture from the web server both fail unseen.
  auto fetched = run("fetch('" + web.url() + "/x').then(() => done('loaded'), () => done('refused'));");
  EXPECT_EQ(fetched, "refused");
  auto img = run("const i = new Image(); i.onload = () => done('loaded'); i.onerror = () => done('refused'); i.src = '" +
                 web.url() + "/p.png';");
  EXPECT_EQ(img, "refused");
  EXPECT_EQ(hits.load(), 0);

  // The window: its size, and a picture of it.
  std::optional<XWindow> w;
  ASSERT_TRUE(Eventually([&] {
    w = findWindow(x);
    return w && w->viewable;
  }, 10s));
  EXPECT_EQ(w->width, 440);
  EXPECT_EQ(w->height, 720);
  EXPECT_TRUE(Eventually([&] { return drawnPixels(x, w->id, w->width, w->height) > 50; }, 10s))
      << "nothing of the page was drawn";
  std::string shot = binDir() + "/app-window.png";
  if (!which("import").empty()) {
    Child im({which("import"), "-display", display, "-window", "root", shot});
    EXPECT_EQ(im.wait(20s), 0);
  }

  // Closing hides the window and tells the page; the program lives on.
  ASSERT_EQ(run("window.__seen = []; window.bridge.on('visible', (v) => window.__seen.push(v)); done(true);"), true);
  pid_t pid = programPid();
  ASSERT_GT(pid, 0);
  closeWindow(x, w->id);
  EXPECT_TRUE(Eventually([&] {
    auto now = findWindow(x);
    return now && !now->viewable;
  }, 10s)) << "window still shown after close";
  EXPECT_TRUE(Eventually([&] { return eval("window.__seen") == Json::array({false}); }, 10s)) << eval("window.__seen");
  EXPECT_EQ(eval("document.visibilityState"), "hidden");
  EXPECT_EQ(::kill(pid, 0), 0) << "the program ended on close";

  // A second start shows the first window and ends; no second window.
  Child second({program, "--socket", sock});
  EXPECT_EQ(second.wait(15s), 0);
  EXPECT_TRUE(Eventually([&] {
    auto now = findWindow(x);
    return now && now->viewable;
  }, 10s)) << "the second start did not show the first window";
  EXPECT_TRUE(Eventually([&] { return eval("window.__seen") == Json::array({false, true}); }, 10s)) << eval("window.__seen");
  EXPECT_EQ(eval("document.visibilityState"), "visible");
  EXPECT_EQ(programPid(), pid);
}

TEST_F(WindowTest, TrayStartIsHiddenFromTheFirstMoment) {
  startSession({"--tray"});
  EXPECT_EQ(wd("GET", "/session/" + session + "/url"), "tervik://app/index.html");
  // The page runs and reaches the service, unseen.
  EXPECT_EQ(run("window.bridge.invoke('Call', {op: 'status'}).then((r) => done(r.ok));"), true);
  EXPECT_EQ(eval("document.visibilityState"), "hidden");
  auto w = findWindow(x);
  EXPECT_TRUE(!w || !w->viewable) << "the window was shown";
  // Not even for a moment: nothing was ever mapped, so no window of that size exists yet.
  EXPECT_FALSE(w && w->width == 440) << "a window was realised";

  Child second({program, "--socket", sock});
  EXPECT_EQ(second.wait(15s), 0);
  EXPECT_TRUE(Eventually([&] {
    auto now = findWindow(x);
    return now && now->viewable;
  }, 10s)) << "a second start did not show the window";
}

}  // namespace
}  // namespace tervik::app
