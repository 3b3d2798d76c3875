// The real program under Xvfb, driven through WebKitWebDriver, against the real service. Each test
// starts its own X server, session bus, service and driver on temporary paths and stops them all.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "client/core/json.h"
#include "client/net/testing/poll.h"
#include "client/net/testing/port.h"
#include "client/net/testing/servers.h"
#include "client/net/testing/tempdir.h"

// Last: it brings in Xlib, whose macros would break the headers above.
#include "app/desktop_testutil.h"

namespace tervik::app {
namespace {

using namespace std::chrono_literals;
using core::Json;
using net::testing::Eventually;
using namespace testing;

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
    std::vector<std::string> svcArgs{service,    "debug", "--data", dir.file("data"),
                                     "--socket", sock,    "--key",  dir.file("key")};
    svcArgs.insert(svcArgs.end(), serviceFlags.begin(), serviceFlags.end());
    svc = Child(svcArgs);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(sock); }, 10s)) << "service did not listen";

    port = net::testing::UnusedPort();
    driver = Child({which("WebKitWebDriver"), "--port=" + std::to_string(port)});
    http = std::make_unique<httplib::Client>("127.0.0.1", port);
    http->set_read_timeout(60, 0);
    ASSERT_TRUE(Eventually(
        [&] {
          auto r = http->Get("/status");
          return r && r->status == 200;
        },
        10s))
        << "WebKitWebDriver did not answer";

    x = openDisplay(display);
    ASSERT_NE(x, nullptr);
  }

  void TearDown() override {
    if (!session.empty()) http->Delete("/session/" + session);
    driver.stop();
    svc.stop();
    // A copy started by Restart is nobody's child here, and the web engine's processes end after
    // the program: all of them go before the test's folder does.
    Eventually(
        [&] {
          auto left = ours(false);
          for (auto& [pid, args] : left) ::kill(pid, SIGKILL);
          return left.empty();
        },
        10s);
    if (x) XCloseDisplay(x);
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
    Json caps = {
        {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program}, {"args", args}}}}}}}};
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
  // The page has loaded its fonts, ended its own fade-ins (endless ones, a spinner, aside) and drawn
  // enough frames of its background for the trails to build up, and two frames were drawn since:
  // what a picture of it should show.
  bool settled() {
    return run(R"(
      const moving = document.getAnimations().filter((a) => a.playState === 'running' && a.effect &&
                                                             a.effect.getComputedTiming().iterations !== Infinity);
      const flow = window.flowPicture && window.flowPicture.stats;
      const trails = !flow || flow.still || flow.frames >= 10;
      if (document.fonts.status !== 'loaded' || moving.length > 0 || !trails) return done(false);
      requestAnimationFrame(() => requestAnimationFrame(() => done(true)));)") == true;
  }
  void waitSettled() {
    EXPECT_TRUE(Eventually([&] { return settled(); }, 10s)) << "the page did not come to rest";
  }

  // Every process this test started, at any depth (the program, the web engine's processes, a copy
  // started by Restart): they carry this test's cache folder in their environment.
  std::vector<std::pair<pid_t, std::vector<std::string>>> ours(bool programOnly) {
    std::vector<std::pair<pid_t, std::vector<std::string>>> out;
    const std::string mark = "XDG_CACHE_HOME=" + dir.file("cache");
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
      auto name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid()) continue;
      std::error_code ec;
      auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
      if (ec || (programOnly && exe != std::filesystem::path(program))) continue;
      std::ifstream env(e.path() / "environ");
      bool mine = false;
      for (std::string v; std::getline(env, v, '\0');) mine = mine || v == mark;
      if (!mine) continue;
      std::ifstream f(e.path() / "cmdline");
      std::vector<std::string> args;
      for (std::string a; std::getline(f, a, '\0');) args.push_back(a);
      out.emplace_back(std::stoi(name), args);
    }
    return out;
  }
  std::vector<std::pair<pid_t, std::vector<std::string>>> programs() { return ours(true); }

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

  // Element commands of the driver: a real click and real typing, as a person would.
  std::string element(const std::string& css) {
    auto v = wd("POST", "/session/" + session + "/element", Json{{"using", "css selector"}, {"value", css}});
    if (!v.is_object() || v.empty()) return "";
    return v.begin().value().is_string() ? v.begin().value().get<std::string>() : "";
  }
  bool click(const std::string& css) {
    std::string id = element(css);
    if (id.empty()) return false;
    return wd("POST", "/session/" + session + "/element/" + id + "/click").is_null();
  }
  bool type(const std::string& css, const std::string& text) {
    std::string id = element(css);
    if (id.empty()) return false;
    return wd("POST", "/session/" + session + "/element/" + id + "/value", Json{{"text", text}}).is_null();
  }
  bool shown(const std::string& id) {
    return eval("(() => { const e = document.getElementById('" + id +
                "'); return !!e && e.getClientRects().length > 0; })()") == true;
  }
  // A picture of the window under build/, for a person to look at.
  void screenshot(const std::string& name) {
    auto w = findWindow(x);
    if (!w || which("import").empty()) return;
    Child im({which("import"), "-display", display, "-window", std::to_string(w->id), binDir() + "/" + name});
    EXPECT_EQ(im.wait(20s), 0) << name;
  }

  net::testing::TempDir dir;
  // Words given to the service after its paths (set before SetUp).
  std::vector<std::string> serviceFlags;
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
  EXPECT_TRUE(Eventually(
      [&] {
        return eval(
                   "(() => { const e = document.getElementById('v-setup'); return !!e && e.getClientRects().length > "
                   "0; })()") == true;
      },
      15s))
      << "the page never showed the service's status";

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

  // A 10 MB argument is refused by the bridge; the program goes on.
  EXPECT_EQ(
      run(R"(window.bridge.invoke("Copy", "x".repeat(10 << 20)).then(() => done("taken"), (e) => done(e.message));)"),
      "вызов окна слишком велик");

  // The clipboard through GTK, on the window's own thread.
  EXPECT_EQ(run(R"(window.bridge.invoke("Copy", "диагностика").then(done, (e) => done(e.message));)"), true);

  // A bad call is a rejected promise with a clear text, and the page goes on.
  EXPECT_EQ(run(R"(window.bridge.invoke("Copy", 5).then(() => done("resolved"), (e) => done(e.message));)"),
            "Copy: аргумент 1 должен быть: строка");

  // Nothing from the network: a fetch and a picture from the web server both fail unseen.
  auto fetched = run("fetch('" + web.url() + "/x').then(() => done('loaded'), () => done('refused'));");
  EXPECT_EQ(fetched, "refused");
  auto img =
      run("const i = new Image(); i.onload = () => done('loaded'); i.onerror = () => done('refused'); i.src = '" +
          web.url() + "/p.png';");
  EXPECT_EQ(img, "refused");
  // Navigation away is refused: the page stays where it is, and opens no window of its own.
  run("location.href = '" + web.url() + "/away'; setTimeout(() => done(true), 300);");
  EXPECT_EQ(wd("GET", "/session/" + session + "/url"), "tervik://app/index.html");
  EXPECT_EQ(eval("window.open('" + web.url() + "/popup') === null"), true);
  EXPECT_EQ(hits.load(), 0);
  // A missing embedded file is a failed load, not a crash.
  EXPECT_EQ(run("fetch('tervik://app/no-such-file.js').then((r) => done(r.ok ? 'loaded' : 'refused'), () => "
                "done('refused'));"),
            "refused");

  // The window: its size, and a picture of it.
  std::optional<XWindow> w;
  ASSERT_TRUE(Eventually(
      [&] {
        w = findWindow(x);
        return w && w->viewable;
      },
      10s));
  EXPECT_EQ(w->width, 440);
  EXPECT_EQ(w->height, 720);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x, w->id, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 400);
  EXPECT_EQ(hints.min_height, 620);
  EXPECT_TRUE(Eventually([&] { return drawnPixels(x, w->id, w->width, w->height) > 50; }, 10s))
      << "nothing of the page was drawn";
  waitSettled();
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
  EXPECT_TRUE(Eventually(
      [&] {
        auto now = findWindow(x);
        return now && !now->viewable;
      },
      10s))
      << "window still shown after close";
  EXPECT_TRUE(Eventually([&] { return eval("window.__seen") == Json::array({false}); }, 10s)) << eval("window.__seen");
  EXPECT_EQ(eval("document.visibilityState"), "hidden");
  // A second close of the hidden window hides it again and says so again.
  closeWindow(x, w->id);
  EXPECT_TRUE(Eventually(
      [&] {
        return eval("window.__seen") == Json::array({false, false});
      },
      10s))
      << eval("window.__seen");
  EXPECT_EQ(::kill(pid, 0), 0) << "the program ended on close";

  // A second start shows the first window and ends; no second window.
  Child second({program, "--socket", sock});
  EXPECT_EQ(second.wait(15s), 0);
  EXPECT_TRUE(Eventually(
      [&] {
        auto now = findWindow(x);
        return now && now->viewable;
      },
      10s))
      << "the second start did not show the first window";
  EXPECT_TRUE(Eventually(
      [&] {
        return eval("window.__seen") == Json::array({false, false, true});
      },
      10s))
      << eval("window.__seen");
  EXPECT_EQ(eval("document.visibilityState"), "visible");
  EXPECT_EQ(programPid(), pid);
}

TEST_F(WindowTest, LinuxWordsItsOwnFontAndNoneOfItsOwnProcesses) {
  startSession({});
  ASSERT_TRUE(Eventually([&] { return shown("v-setup"); }, 15s)) << "the page never showed the service's status";

  // The platform comes through the bridge, and the page speaks of this system.
  auto platform = run(R"(window.bridge.invoke("Platform").then(done, (e) => done(e.message));)");
  ASSERT_TRUE(platform.is_object()) << platform.dump();
  EXPECT_EQ(platform["os"], "linux");
  ASSERT_TRUE(platform["updates"].is_boolean());
  EXPECT_EQ(eval("document.getElementById('s-auto-t').textContent"), "Подключаться при входе в систему");
  EXPECT_EQ(eval("document.getElementById('add-browse').textContent"), "Выбрать программу…");
  EXPECT_EQ(eval("document.getElementById('s-upd').disabled"), !platform["updates"].get<bool>());

  // The font is in the program itself: both weights load from the embedded files.
  auto faces = run(R"(Promise.all(["400", "600"].map((w) => document.fonts.load(w + " 14px Oswald", "Жz")))
      .then((r) => done(r.map((f) => f.filter((x) => x.status === "loaded").length)), (e) => done(e.message));)");
  EXPECT_EQ(faces, Json::array({2, 2}));
  EXPECT_EQ(run(R"(document.fonts.ready.then(() => done(document.fonts.check("600 14px Oswald", "Ж")));)"), true);

  // The web engine's own processes run beside the window, and the program search leaves them out.
  auto listed =
      run(R"(window.bridge.invoke("Processes").then((l) => done(l.map((p) => p.name)), (e) => done(e.message));)");
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  bool webkit = false;
  for (const auto& n : listed) webkit = webkit || n == "WebKitWebProcess" || n == "WebKitNetworkProcess";
  EXPECT_TRUE(webkit) << listed.dump();
  // Asked by their full names: the test's own WebKitWebDriver is a process like any other and may be listed.
  for (const char* helper : {"webkitwebprocess", "webkitnetworkprocess"}) {
    run(std::string(R"(const q = document.getElementById("picker-q"); q.value = ")") + helper +
        R"("; q.dispatchEvent(new Event("input")); done(true);)");
    EXPECT_TRUE(Eventually(
        [&] {
          return eval("document.getElementById('picker-list').textContent") ==
                 "Среди запущенных нет. Запусти программу или выбери её файл.";
        },
        10s))
        << helper << ": " << eval("document.getElementById('picker-list').textContent");
  }
}

TEST_F(WindowTest, RestartHandsOverToANewCopy) {
  startSession({});
  pid_t old = programPid();
  ASSERT_GT(old, 0);
  ASSERT_TRUE(Eventually(
      [&] {
        auto w = findWindow(x);
        return w && w->viewable;
      },
      10s));
  // The answer may never come: the program quits right after starting the new copy.
  run("window.bridge.invoke('Restart'); done(true);");
  EXPECT_TRUE(Eventually(
      [&] { return ::kill(old, 0) != 0 || !std::filesystem::exists("/proc/" + std::to_string(old) + "/exe"); }, 15s))
      << "the old copy did not quit";
  std::vector<std::string> args;
  pid_t fresh = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        for (auto& [pid, a] : programs())
          if (pid != old) {
            fresh = pid;
            args = a;
          }
        return fresh != 0;
      },
      10s));
  ASSERT_GT(fresh, 0) << "no new copy";
  std::vector<std::string> want{program, "--after", std::to_string(old), "--socket", sock};
  EXPECT_EQ(args, want);

  // It waited for the old copy, took the instance over and shows its own window (the old one's may
  // linger on a loaded X server for a moment).
  bool shown = Eventually(
      [&] {
        auto w = findWindow(x, fresh);
        return w && w->viewable;
      },
      15s);
  EXPECT_TRUE(shown);
  Child again({program, "--socket", sock}, -1, dir.file("again.err"));
  int rc = again.wait(30s);
  EXPECT_EQ(rc, 0) << "a start beside the new copy did not hand over to it:\n" << dir.read("again.err");
  EXPECT_EQ(programs().size(), 1u);
  ::kill(fresh, SIGTERM);
  Eventually([&] { return programs().empty(); }, 5s);
  session.clear();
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

  // The tray follows the service on its own poll, hidden window or not.
  EXPECT_TRUE(Eventually([&] { return windowNamed(x, "tervik: выключен"); }, 10s)) << "no tray tooltip";
  // A picture per state where the indicator finds it by name, each its own.
  std::set<std::string> pictures;
  for (const char* state : {"off", "connecting", "on", "error"}) {
    std::string png = dir.read(std::string("cache/tervik/icons/tervik-") + state + ".png");
    EXPECT_EQ(png.substr(0, 4), "\x89PNG") << state;
    pictures.insert(png);
  }
  EXPECT_EQ(pictures.size(), 4u);
  svc.stop();
  EXPECT_TRUE(Eventually([&] { return windowNamed(x, "tervik: служба не отвечает"); }, 10s))
      << "the tray did not notice the service stopped";

  Child second({program, "--socket", sock});
  EXPECT_EQ(second.wait(15s), 0);
  EXPECT_TRUE(Eventually(
      [&] {
        auto now = findWindow(x);
        return now && now->viewable;
      },
      10s))
      << "a second start did not show the window";
}

// The service with the test CA trusted and every built-in address a closed loopback port.
class RealServiceWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    std::string endpoints = dir.write("endpoints.json", R"({"connectivityHTTPS": "https://127.0.0.1:9/generate_204",
      "connectivityHTTP": "http://127.0.0.1:9/generate_204", "ipEcho": "https://127.0.0.1:9/",
      "speedTest": "https://127.0.0.1:9/d?bytes=", "geo": "http://127.0.0.1:9/json/", "yandexEcho": "https://127.0.0.1:9/ip",
      "steamAPI": "http://127.0.0.1:9", "tunnelDNS": "127.0.0.1:9"})");
    serviceFlags = {"--ca",       net::testing::TestCA::Shared().caFile(), "--endpoints", endpoints, "--maker",
                    "127.0.0.1:9"};
    WindowTest::SetUp();
  }
};

// Standard base64 with padding, as providers serve subscriptions.
std::string Base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += abc[(v >> k) & 63];
  }
  if (i < in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (i + 1 < in.size() ? (unsigned char)in[i + 1] << 8 : 0);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The page in the program against the real service: a subscription added through the first-run view
// from a loopback server, its machines on the servers view, a setting switched and stored.
TEST_F(RealServiceWindowTest, SubscriptionServersAndASettingThroughThePage) {
  // Three machines, each a Shadowsocks link to a closed loopback port (nothing is connected).
  const std::vector<std::pair<std::string, std::string>> machines = {
      {"🇩🇪 Германия", "Германия"}, {"🇳🇱 Нидерланды", "Нидерланды"}, {"🇫🇮 Финляндия", "Финляндия"}};
  std::string list;
  int port = 9;
  for (const auto& [name, shown] : machines) {
    std::string frag;
    for (unsigned char c : name) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      frag += std::isalnum(c) ? std::string(1, char(c)) : std::string(hex);
    }
    // The user part in the URL-safe alphabet without padding, as share links carry it.
    std::string user = Base64("chacha20-ietf-poly1305:pw" + std::to_string(port));
    for (char& c : user) c = c == '+' ? '-' : c == '/' ? '_' : c;
    user.erase(user.find_last_not_of('=') + 1);
    list += "ss://" + user + "@127.0.0.1:" + std::to_string(port) + "#" + frag + "\n";
    port++;
  }
  net::testing::HttpsServer subServer;
  std::atomic<int> fetched{0};
  subServer.server().Get("/sub", [&](const httplib::Request&, httplib::Response& res) {
    ++fetched;
    res.set_content(Base64(list), "text/plain");
  });
  subServer.start();

  startSession({});
  ASSERT_TRUE(Eventually([&] { return shown("v-setup"); }, 15s)) << "no first-run view";
  ASSERT_TRUE(Eventually(
      [&] {
        auto w = findWindow(x);
        return w && w->viewable && drawnPixels(x, w->id, w->width, w->height) > 50;
      },
      10s));
  waitSettled();
  screenshot("window-real-setup.png");

  // The link typed and sent as a person would.
  ASSERT_TRUE(type("#setup-link", subServer.url() + "/sub"));
  ASSERT_TRUE(click("#setup-form button[type=submit]"));
  EXPECT_TRUE(Eventually([&] { return shown("v-home") && !shown("v-setup"); }, 60s))
      << "still on the first-run view: " << eval("document.getElementById('setup-err').textContent");
  EXPECT_GE(fetched.load(), 1);
  waitSettled();
  screenshot("window-real-home.png");

  // The servers view lists every machine of the subscription.
  ASSERT_TRUE(click("button[data-view=servers]"));
  const std::string names =
      "Array.from(document.querySelectorAll('#servers .tile:not(.wide) .tile-name')).map((e) => e.textContent)";
  Json want = Json::array();
  for (const auto& m : machines) want.push_back(m.second);
  EXPECT_TRUE(Eventually([&] { return shown("v-servers") && eval(names) == want; }, 15s)) << eval(names).dump();
  // Flag pictures where the page has them, the letters for the Netherlands, which it has not.
  EXPECT_EQ(eval("Array.from(document.querySelectorAll('#servers .tile:not(.wide) img.flag')).map((e) => e.alt)"),
            Json::array({"DE", "FI"}));
  EXPECT_EQ(eval("Array.from(document.querySelectorAll('#servers .tile:not(.wide) .badge')).map((e) => e.textContent)"),
            Json::array({"NL"}));
  waitSettled();
  screenshot("window-real-servers.png");

  // Settings: "Российские сайты напрямую" is on by default; a click turns it off, and the service
  // stores it.
  ASSERT_TRUE(click("button[data-view=settings]"));
  ASSERT_TRUE(
      Eventually([&] { return shown("v-settings") && eval("document.getElementById('s-ru').checked") == true; }, 15s));
  auto stored = [&]() -> Json {
    auto j = Json::parse(dir.read("data/settings.json"), nullptr, false);
    return j.is_discarded() || !j.is_object() ? Json() : j.value("ruDirect", Json());
  };
  EXPECT_NE(stored(), false);
  // The switch is drawn over its input: the click goes to the row that holds it.
  ASSERT_TRUE(click("label.sw-row:has(#s-ru)"));
  EXPECT_TRUE(Eventually([&] { return stored() == false; }, 15s)) << dir.read("data/settings.json");
  EXPECT_EQ(eval("document.getElementById('s-ru').checked"), false);
  EXPECT_EQ(eval("document.getElementById('set-err').textContent"), "");
  waitSettled();
  screenshot("window-real-settings.png");
}

}  // namespace
}  // namespace tervik::app

namespace tervik::app {
namespace {

// A subscription that cannot be fetched: the page says why in Russian words, and the service's log
// keeps curl's own text.
TEST_F(RealServiceWindowTest, AFailedSubscriptionReadsInRussian) {
  net::testing::HttpServer plain;  // spoken to over https: the TLS handshake fails
  plain.server().Get("/sub",
                     [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  plain.start();
  struct Case {
    std::string link, word;
  } cases[] = {
      {"https://127.0.0.1:9/sub", "соединение отклонено"},
      {"https://127.0.0.1:" + std::to_string(plain.port()) + "/sub", "защищённое соединение не установилось"},
  };
  startSession({});
  ASSERT_TRUE(Eventually([&] { return shown("v-setup"); }, 15s)) << "no first-run view";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    ASSERT_EQ(run("document.getElementById('setup-err').textContent = ''; document.getElementById('setup-link').value "
                  "= ''; done(true);"),
              true);
    ASSERT_TRUE(type("#setup-link", c.link));
    ASSERT_TRUE(click("#setup-form button[type=submit]"));
    Json err;
    ASSERT_TRUE(Eventually(
        [&] {
          err = eval("document.getElementById('setup-err').textContent");
          return err.is_string() && !err.get<std::string>().empty();
        },
        60s));
    std::string text = err.get<std::string>();
    EXPECT_NE(text.find(c.word), std::string::npos) << text;
    // Nothing but names in Latin letters.
    EXPECT_EQ(eval("/[A-Za-z]{2,}/.test(" + Json(text).dump() + ".replace(/tervik|HTTPS?|DNS|TLS/g, ''))"), false)
        << text;
  }
  ASSERT_TRUE(Eventually(
      [&] {
        auto w = findWindow(x);
        return w && w->viewable && drawnPixels(x, w->id, w->width, w->height) > 50;
      },
      10s));
  waitSettled();
  screenshot("window-real-setup-error.png");
  EXPECT_TRUE(Eventually(
      [&] {
        return dir.read("data/logs/service.log").find("Couldn't connect to server") != std::string::npos ||
               dir.read("data/logs/service.log").find("Failed to connect") != std::string::npos;
      },
      10s))
      << dir.read("data/logs/service.log");
}

}  // namespace
}  // namespace tervik::app
