// The Windows shell's own code under wine, against the stand-in runtime library (testdata/
// webview2_standin_windows.cpp), which the shell finds the way it finds the real one: through the
// runtime's registry value, here in the test's wine prefix. A fake service answers on a pipe of
// the test's own. Needs a display (windows-test.sh runs wine with one).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/bridge.h"
#include "app/shell.h"
#include "app/shell_windows.h"
#include "app/webview2_loader_windows.h"
#include "client/ipc/pipe.h"
#include "client/net/testing/poll.h"
#include "client/net/win.h"

namespace tervik::app {
namespace {

namespace win = net::win;
using net::testing::Eventually;

std::string exeDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring p(buf, n);
  return win::Narrow(p.substr(0, p.find_last_of(L"\\/")));
}

// What the shell asked of the tray and the browser.
std::mutex gMu;
std::vector<std::string> gNotes;  // "add:tip", "modify:tip", "delete"
std::vector<std::string> gOpened;

BOOL recordNotify(DWORD msg, PNOTIFYICONDATAW d) {
  std::lock_guard l(gMu);
  std::string tip = win::Narrow(d->szTip);
  if (msg == NIM_ADD) gNotes.push_back("add:" + tip);
  else if (msg == NIM_MODIFY) gNotes.push_back("modify:" + tip);
  else if (msg == NIM_DELETE) gNotes.push_back("delete");
  return TRUE;
}

void recordOpen(const wchar_t* url) {
  std::lock_guard l(gMu);
  gOpened.push_back(win::Narrow(url));
}

std::vector<std::string> notes() {
  std::lock_guard l(gMu);
  return gNotes;
}
std::vector<std::string> opened() {
  std::lock_guard l(gMu);
  return gOpened;
}

// The stand-in's test exports, from the library the shell loaded.
struct StandIn {
  int (*state)(char*, int) = nullptr;
  int (*navigate)(const char*, int, int) = nullptr;
  int (*newWindow)(const char*, int) = nullptr;
  int (*post)(const char*, const char*) = nullptr;
  int (*request)(const char*, char*, int, char*, int, int*) = nullptr;

  bool load(const std::wstring& path) {
    HMODULE m = ::GetModuleHandleW(path.c_str());
    if (!m) return false;
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void*>(::GetProcAddress(m, name)));
    };
    get(state, "StandIn_State");
    get(navigate, "StandIn_Navigate");
    get(newWindow, "StandIn_NewWindow");
    get(post, "StandIn_Post");
    get(request, "StandIn_Request");
    return state && navigate && newWindow && post && request;
  }
  core::Json read() const {
    std::string s(1 << 20, '\0');
    int n = state(s.data(), static_cast<int>(s.size()));
    s.resize(static_cast<size_t>(std::min<int>(n, static_cast<int>(s.size()) - 1)));
    return core::Json::parse(s);
  }
  std::vector<core::Json> posted() const {
    std::vector<core::Json> out;
    core::Json st = read();  // kept: a loop over read()["posted"] would outlive the temporary
    for (const auto& p : st["posted"]) out.push_back(core::Json::parse(p.get<std::string>()));
    return out;
  }
};

constexpr const char* kPage = "https://tervik.local/index.html";

// The fake service: answers "status" with the state a test sets, records every op.
class Service {
 public:
  explicit Service(std::string name) : name_(std::move(name)) {
    auto l = ipc::Listen(name_);
    if (!l.ok()) {
      ADD_FAILURE() << l.error().text();
      return;
    }
    listener_ = *l;
    served_ = std::thread([this] {
      ipc::Serve(*listener_, [this](const ipc::Request& r) {
        std::lock_guard lk(mu_);
        ops_.push_back(r.Op);
        windows_.push_back(r.Op + ":" + r.Window);
        ipc::Response out;
        out.OK = true;
        ipc::Status st;
        st.State = state_;
        out.Status = st;
        return out;
      });
    });
  }
  ~Service() { stop(); }
  void stop() {
    if (listener_) listener_->Close();
    if (served_.joinable()) served_.join();
  }
  void setState(std::string s) {
    std::lock_guard lk(mu_);
    state_ = std::move(s);
  }
  std::vector<std::string> ops() {
    std::lock_guard lk(mu_);
    return ops_;
  }
  std::vector<std::string> windows() {
    std::lock_guard lk(mu_);
    return windows_;
  }
  bool saw(const std::string& op) {
    auto o = ops();
    return std::find(o.begin(), o.end(), op) != o.end();
  }

 private:
  std::string name_;
  std::shared_ptr<ipc::Listener> listener_;
  std::thread served_;
  std::mutex mu_;
  std::string state_ = "on";
  std::vector<std::string> ops_, windows_;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { start(false); }

  void start(bool tray) {
    {
      std::lock_guard l(gMu);
      gNotes.clear();
      gOpened.clear();
    }
    SetTrayNotify(recordNotify);
    SetUrlOpener(recordOpen);
    // The runtime's registration, as the Evergreen installer writes it, pointing at the stand-in.
    std::wstring folder = win::Widen(exeDir() + "\\standin");
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kRuntimeClientKey, L"EBWebView", REG_SZ, folder.c_str(),
                                static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    pipe_ = R"(\\.\pipe\tervik-window-test-)" + std::to_string(::GetCurrentProcessId());
    service_ = std::make_unique<Service>(pipe_);
    AppOptions opt;
    opt.version = "7.7.7";
    opt.socketPath = pipe_;
    opt.hidden = tray;
    opt.serviceState = [] { return std::string("запущена"); };
    opt.runService = [](const std::string&) { return std::string(); };
    app_ = std::make_unique<App>(opt);
    bridge_ = std::make_unique<Bridge>(*app_);
    args_.tray = tray;
    args_.socket = pipe_;
    shell_ = std::thread([this] { rc_ = RunShell(*app_, *bridge_, args_); });
    std::wstring lib = folder + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
    ASSERT_TRUE(Eventually([&] { return standin_.load(lib); })) << "the shell did not load the stand-in";
    ASSERT_TRUE(Eventually([&] { return standin_.read()["created"].get<bool>(); }));
    ASSERT_TRUE(Eventually([&] { return mainWindow() != nullptr; }));
  }

  void TearDown() override {
    if (shell_.joinable()) {
      app_->Quit();
      shell_.join();
    }
    service_.reset();
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRuntimeClientKey, L"EBWebView");
    SetTrayNotify(nullptr);
    SetUrlOpener(nullptr);
  }

  static HWND mainWindow() { return ::FindWindowW(L"tervik-window", nullptr); }
  static HWND trayWindow() { return ::FindWindowW(kTrayWindowClass, nullptr); }

  // The reply the shell posted to the page for call id, or null before it came.
  core::Json replyTo(int id) {
    for (auto& m : standin_.posted())
      if (m.contains("id") && m["id"] == id) return m;
    return nullptr;
  }
  core::Json call(int id, const std::string& message, const char* source = kPage) {
    EXPECT_EQ(standin_.post(message.c_str(), source), 0);
    core::Json r;
    Eventually([&] { return !(r = replyTo(id)).is_null(); });
    return r;
  }
  std::vector<bool> visibleEvents() {
    std::vector<bool> out;
    for (auto& m : standin_.posted())
      if (m.value("event", "") == "visible") out.push_back(m["value"].get<bool>());
    return out;
  }

  std::string pipe_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Bridge> bridge_;
  Args args_;
  std::thread shell_;
  int rc_ = -1;
  StandIn standin_;
};

TEST_F(WindowTest, ShowsTheEmbeddedPageInItsWindow) {
  auto st = standin_.read();
  EXPECT_EQ(st["navigated"], core::Json::array({kPage}));
  EXPECT_EQ(st["filters"], core::Json::array({"https://tervik.local/*"}));
  // The page's dark colour behind it, opaque; nothing of a browser's own tools.
  EXPECT_EQ(st["background"].get<uint32_t>(), 0xff000000u | RGB(7, 12, 20));
  EXPECT_FALSE(st["devTools"].get<bool>());
  EXPECT_FALSE(st["contextMenus"].get<bool>());
  EXPECT_FALSE(st["pinch"].get<bool>());
  EXPECT_FALSE(st["zoom"].get<bool>());
  EXPECT_FALSE(st["hostObjects"].get<bool>());
  // The runtime was asked with a version to be compatible with and a data folder of the user's own.
  EXPECT_FALSE(st["targetVersion"].get<std::string>().empty());
  EXPECT_NE(st["dataFolder"].get<std::string>().find("\\tervik\\webview"), std::string::npos) << st["dataFolder"];
  EXPECT_TRUE(st["visible"].get<bool>());

  HWND w = mainWindow();
  wchar_t title[64];
  ::GetWindowTextW(w, title, 64);
  EXPECT_STREQ(title, L"tervik");
  RECT client{};
  ::GetClientRect(w, &client);
  EXPECT_EQ(client.right - client.left, 440);
  EXPECT_EQ(client.bottom - client.top, 720);
  // The view fills the window.
  EXPECT_EQ(st["bounds"], core::Json::array({0, 0, 440, 720}));
  MINMAXINFO mm{};
  ::SendMessageW(w, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
  RECT min{0, 0, 400, 620};
  ::AdjustWindowRectEx(&min, WS_OVERLAPPEDWINDOW, FALSE, 0);
  EXPECT_EQ(mm.ptMinTrackSize.x, min.right - min.left);
  EXPECT_EQ(mm.ptMinTrackSize.y, min.bottom - min.top);
}

TEST_F(WindowTest, PageCallsReachAppAndTheAnswersComeBack) {
  EXPECT_EQ(call(1, R"({"id":1,"method":"Version","args":[]})"), (core::Json{{"id", 1}, {"result", "7.7.7"}}));
  auto platform = call(2, R"({"id":2,"method":"Platform","args":[]})");
  EXPECT_EQ(platform["result"]["os"], "windows") << platform;
  // A request goes to the service with the window's version, whatever the page put there.
  auto status = call(3, R"({"id":3,"method":"Call","args":[{"op":"status","window":"page"}]})");
  EXPECT_EQ(status["result"]["status"]["state"], "on") << status;
  auto seen = service_->windows();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "status:7.7.7"), seen.end());
  // The tray's own poll goes straight to the service, without the window's version.
  for (const auto& w : seen) EXPECT_TRUE(w == "status:7.7.7" || w == "status:") << w;
  // Refusals come back as the error of that call.
  auto bad = call(4, R"({"id":4,"method":"Nope","args":[]})");
  EXPECT_TRUE(bad.contains("error")) << bad;
  EXPECT_FALSE(bad.contains("result"));
  auto wrong = call(5, R"({"id":5,"method":"Copy","args":[42]})");
  EXPECT_TRUE(wrong.contains("error")) << wrong;
}

TEST_F(WindowTest, MessagesThatAreNoCallOfThePageGetNoAnswer) {
  std::string deep(100, '[');
  deep += std::string(100, ']');
  const struct {
    std::string message;
    const char* source;
  } cases[] = {
      {R"({"id":11,"method":"Version","args":[]})", "https://example.com/"},
      {R"({"id":12,"method":"Version","args":[]})", "https://tervik.local.example.com/"},
      {R"({"id":"13","method":"Version"})", kPage},
      {R"({"method":"Version"})", kPage},
      {R"({"id":-14,"method":"Version"})", kPage},
      {"{\"id\":15,\"x\":" + deep + "}", kPage},
      {"[1,2,3]", kPage},
  };
  for (const auto& c : cases) EXPECT_EQ(standin_.post(c.message.c_str(), c.source), 0);
  // A call after them is answered, and none of them was.
  EXPECT_EQ(call(16, R"({"id":16,"method":"Version","args":[]})")["result"], "7.7.7");
  for (int id : {11, 12, 13, 14, 15}) EXPECT_TRUE(replyTo(id).is_null()) << id;
  EXPECT_EQ(standin_.posted().size(), 1u);
}

TEST_F(WindowTest, NavigationElsewhereIsRefusedAndLinksGoToTheBrowser) {
  const struct {
    const char* uri;
    int user, frame;
    int cancelled;
    bool opens;
  } cases[] = {
      {"https://tervik.local/index.html", 0, 0, 0, false},
      {"https://TERVIK.local/app.js", 0, 0, 0, false},
      {"https://example.com/help", 1, 0, 1, true},
      {"http://example.com/", 1, 0, 1, true},
      {"https://example.com/auto", 0, 0, 1, false},  // not the user's: no browser either
      {"https://tervik.local.example.com/", 1, 0, 1, true},
      {"file:///C:/Windows/win.ini", 1, 0, 1, false},
      {"javascript:alert(1)", 1, 0, 1, false},
      {"https://example.com/frame", 0, 1, 1, false},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    EXPECT_EQ(standin_.navigate(c.uri, c.user, c.frame), c.cancelled) << c.uri;
    if (c.opens) want.push_back(c.uri);
  }
  // A window the page asks for never opens; a link meant for one goes to the browser.
  EXPECT_EQ(standin_.newWindow("https://example.com/new", 1), 1);
  EXPECT_EQ(standin_.newWindow("https://example.com/popup", 0), 1);
  want.push_back("https://example.com/new");
  EXPECT_EQ(opened(), want);
}

TEST_F(WindowTest, ResourcesAreServedFromTheEmbeddedFiles) {
  // The page folder the build embedded, as wine sees the build tree.
  std::string dir = std::string("Z:") + TERVIK_TEST_PAGE_DIR;
  std::ranges::replace(dir, '/', '\\');
  auto file = [&](const std::string& name) {
    std::ifstream in(std::filesystem::u8path(dir + "\\" + name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const struct {
    const char* uri;
    int status;
    const char* file;  // the body is this file's content
    const char* type;
  } cases[] = {
      {"https://tervik.local/", 200, "index.html", "text/html"},
      {"https://tervik.local/index.html?x=1#top", 200, "index.html", "text/html"},
      {"https://tervik.local/bridge.js", 200, "bridge.js", "text/javascript"},
      {"https://tervik.local/style.css", 200, "style.css", "text/css"},
      {"https://tervik.local/missing.js", 404, nullptr, "text/plain"},
      {"https://tervik.local/../app.js", 404, nullptr, "text/plain"},
      {"https://tervik.local/%2e%2e/app.js", 404, nullptr, "text/plain"},
  };
  for (const auto& c : cases) {
    std::string headers(4096, '\0'), body(4 << 20, '\0');
    int len = 0;
    int status = standin_.request(c.uri, headers.data(), static_cast<int>(headers.size()), body.data(),
                                  static_cast<int>(body.size()), &len);
    headers.resize(std::strlen(headers.c_str()));
    EXPECT_EQ(status, c.status) << c.uri;
    EXPECT_NE(headers.find(std::string("Content-Type: ") + c.type), std::string::npos) << c.uri << "\n" << headers;
    // Every answer carries the page's policy: nothing loads from anywhere else.
    EXPECT_NE(headers.find("Content-Security-Policy: default-src https://tervik.local data:"), std::string::npos)
        << headers;
    if (c.file) {
      std::string want = file(c.file);
      ASSERT_FALSE(want.empty()) << dir << "\\" << c.file;
      EXPECT_EQ(body.substr(0, static_cast<size_t>(len)), want) << c.uri;
    }
  }
  // An address outside the page's host is not the shell's to answer (its filter leaves it to the
  // runtime, which the page's policy then stops).
  std::string headers(64, '\0');
  int len = 0;
  EXPECT_EQ(standin_.request("https://example.com/x.js", headers.data(), 64, nullptr, 0, &len), 0);
}

TEST_F(WindowTest, ClosingHidesAndTheTrayShowsAgain) {
  HWND w = mainWindow();
  ::SendMessageW(w, WM_CLOSE, 0, 0);
  EXPECT_TRUE(app_->hidden());
  EXPECT_FALSE(::IsWindowVisible(w));
  EXPECT_FALSE(standin_.read()["visible"].get<bool>());
  ::SendMessageW(w, WM_CLOSE, 0, 0);
  // The program lives on: the tray's "Открыть" brings the same window back.
  ASSERT_NE(trayWindow(), nullptr);
  ::SendMessageW(trayWindow(), WM_COMMAND, kTrayOpen, 0);
  EXPECT_TRUE(Eventually([&] { return visibleEvents().size() == 3; }));
  EXPECT_EQ(visibleEvents(), (std::vector<bool>{false, false, true}));
  EXPECT_TRUE(::IsWindowVisible(w));
  EXPECT_TRUE(standin_.read()["visible"].get<bool>());
  EXPECT_FALSE(app_->hidden());
  // A left click on the icon shows it as well.
  ::SendMessageW(w, WM_CLOSE, 0, 0);
  ::SendMessageW(trayWindow(), kTrayCallback, 1, WM_LBUTTONUP);
  EXPECT_TRUE(::IsWindowVisible(w));
  EXPECT_EQ(rc_, -1);  // still running
}

TEST_F(WindowTest, TrayFollowsTheServiceAndQuitsTheWindowOnly) {
  // The icon comes with the plain title, then the poll's answer.
  ASSERT_TRUE(Eventually([&] {
    auto n = notes();
    return std::find(n.begin(), n.end(), "modify:tervik: подключён") != n.end();
  }));
  EXPECT_EQ(notes().front(), "add:tervik");
  // The toggle of a running tunnel disconnects.
  ::SendMessageW(trayWindow(), WM_COMMAND, kTrayToggle, 0);
  EXPECT_TRUE(Eventually([&] { return service_->saw("disconnect"); }));
  service_->setState("connecting");
  EXPECT_TRUE(Eventually(
      [&] {
        auto n = notes();
        return n.back() == "modify:tervik: подключаюсь";
      },
      std::chrono::seconds(20)));
  // A silent service: within a poll and its limit the tooltip says so.
  service_->stop();
  EXPECT_TRUE(
      Eventually([&] { return notes().back() == "modify:tervik: служба не отвечает"; }, std::chrono::seconds(30)));
  // "Выйти" ends the program and takes the icon away; the service saw nothing but polls and the click.
  ::SendMessageW(trayWindow(), WM_COMMAND, kTrayQuit, 0);
  shell_.join();
  EXPECT_EQ(rc_, 0);
  EXPECT_EQ(notes().back(), "delete");
  for (const auto& op : service_->ops()) EXPECT_TRUE(op == "status" || op == "disconnect") << op;
}

TEST_F(WindowTest, ASecondStartShowsTheFirstWindowAndEnds) {
  HWND w = mainWindow();
  ::SendMessageW(w, WM_CLOSE, 0, 0);
  ASSERT_FALSE(::IsWindowVisible(w));
  // The real program, started again: it finds the first one and leaves.
  std::string exe = exeDir() + "\\tervik.exe";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = win::CommandLine({exe, "--socket", pipe_});
  ASSERT_TRUE(
      ::CreateProcessW(win::Widen(exe).c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << win::LastErrorText();
  // Bounded, and never left behind: a copy that stays is ended here and fails the case.
  if (::WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) ::TerminateProcess(pi.hProcess, 98);
  ::WaitForSingleObject(pi.hProcess, 10000);
  DWORD code = 99;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(Eventually([&] { return ::IsWindowVisible(w) != FALSE && visibleEvents().size() == 2; }));
  EXPECT_EQ(visibleEvents(), (std::vector<bool>{false, true}));
  EXPECT_EQ(::FindWindowExW(nullptr, w, L"tervik-window", nullptr), nullptr) << "a second window";
}

class TrayStartTest : public WindowTest {
 protected:
  void SetUp() override { start(true); }
};

TEST_F(TrayStartTest, StartsHiddenAndTellsThePage) {
  EXPECT_FALSE(::IsWindowVisible(mainWindow()));
  EXPECT_FALSE(standin_.read()["visible"].get<bool>());
  EXPECT_TRUE(Eventually([&] { return !visibleEvents().empty(); }));
  EXPECT_EQ(visibleEvents(), std::vector<bool>{false});
}

}  // namespace
}  // namespace tervik::app
