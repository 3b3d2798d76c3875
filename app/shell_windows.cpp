// The Windows side of the program: one Win32 window hosting one WebView2 view that shows the
// embedded page, the page's channel to the bridge, single instance through a named mutex, and the
// tray.
//
// Threads: the window, the view and every WebView2 callback live on the main thread. Bound methods
// run on worker threads, one per call; whatever they need of the window is posted to the main
// thread (and waited for when it gives a result).
#include <windows.h>
#include <commdlg.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include <fmt/format.h>

#include "app/shell.h"
#include "app/shell_windows.h"
#include "app/webview2_loader_windows.h"
#include "app/webview2_windows.h"
#include "client/net/log.h"
#include "client/net/task.h"
#include "client/net/win.h"

namespace tervik::app {

namespace {

namespace win = net::win;

std::atomic<UrlOpener> gOpener{nullptr};

// Calls in flight at once: far above what the page needs, and a stop for a runaway page.
constexpr int kMaxInFlight = 64;
// Nesting of a message the shell reads for its id; the bridge applies the same bound to the rest.
constexpr int kMaxDepth = 32;
constexpr size_t kMaxMessage = 2u << 20;

constexpr UINT kRunOnMain = WM_APP + 1;
constexpr const wchar_t* kWindowClass = L"tervik-window";
constexpr COLORREF kBackground = RGB(7, 12, 20);
constexpr int kWidth = 440, kHeight = 720, kMinWidth = 400, kMinHeight = 620;

// Nothing of the page may come from elsewhere: every kind of load is held to the page's own origin
// (and data: pictures and fonts). Inline styles and scripts stay allowed.
constexpr const char* kPolicy =
    "default-src https://tervik.local data: blob: 'unsafe-inline'; connect-src https://tervik.local; "
    "object-src 'none'; base-uri https://tervik.local; form-action 'none'";

std::string contentType(const std::string& path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  static const std::pair<const char*, const char*> types[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"json", "application/json"},
      {"ico", "image/x-icon"},
      {"txt", "text/plain; charset=utf-8"},
      {"webp", "image/webp"},
  };
  for (auto [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

std::string takeString(LPWSTR s) {
  if (!s) return "";
  std::string out = win::Narrow(s);
  ::CoTaskMemFree(s);
  return out;
}

// The page's path of a request to the page's origin ("/index.html"); "" for any other address.
std::string pagePath(const std::string& uri) {
  std::string origin = kPageOrigin;
  if (uri.size() < origin.size() || _strnicmp(uri.c_str(), origin.c_str(), origin.size()) != 0) return "";
  std::string rest = uri.substr(origin.size());
  if (!rest.empty() && rest[0] != '/') return "";  // "https://tervik.local.evil/"
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty() || rest == "/") rest = "/index.html";
  return rest;
}

// A COM callback object over a function: IUnknown and the one Invoke of interface I.
template <class I, class A, class B>
class Callback final : public wv2::ComObject<I> {
 public:
  Callback(const GUID& iid, std::function<HRESULT(A, B)> fn) : wv2::ComObject<I>({iid}), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override { return fn_(a, b); }

 private:
  std::function<HRESULT(A, B)> fn_;
};

// Makes a callback, hands it to add (which keeps its own reference) and drops ours.
template <class I, class A, class B, class Add>
HRESULT attach(const GUID& iid, std::function<HRESULT(A, B)> fn, Add add) {
  auto* cb = new Callback<I, A, B>(iid, std::move(fn));
  HRESULT hr = add(cb);
  cb->Release();
  return hr;
}

std::wstring webviewDataFolder() {
  PWSTR local = nullptr;
  std::wstring out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local)) && local) {
    out = std::wstring(local) + L"\\tervik\\webview";
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(out), ec);
  }
  if (local) ::CoTaskMemFree(local);
  return out;  // "" leaves the runtime its default place
}

// Where the system has it, the title bar follows the dark page (attribute 20 since Windows 10 20H1).
void darkTitleBar(HWND hwnd) {
  HMODULE dwm = ::LoadLibraryW(L"dwmapi.dll");
  if (!dwm) return;
  using Fn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  auto set = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(dwm, "DwmSetWindowAttribute")));
  BOOL on = TRUE;
  if (set) set(hwnd, 20, &on, sizeof on);
}

class WinShell final : public Window {
 public:
  WinShell(App& app, Bridge& bridge, const Args& args) : app_(app), bridge_(bridge), args_(args) {}

  int run() {
    std::wstring id = win::Widen(kInstanceID);
    showMessage_ = ::RegisterWindowMessageW(id.c_str());
    // Held for the process's life; the system drops it when the process ends, however it ends.
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, (L"Local\\" + id).c_str());
    if (mutex && ::GetLastError() == ERROR_ALREADY_EXISTS) {
      // Another window runs: it comes forward, and this start ends. Its process may take the
      // foreground from this one.
      ::AllowSetForegroundWindow(ASFW_ANY);
      ::PostMessageW(HWND_BROADCAST, showMessage_, 0, 0);
      ::CloseHandle(mutex);
      return 0;
    }
    mainThread_ = ::GetCurrentThreadId();
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int rc = loop();
    if (mutex) ::CloseHandle(mutex);
    return rc;
  }

  // Window
  void present() override {
    onMain([this] {
      if (!hwnd_) return;
      ::ShowWindow(hwnd_, ::IsIconic(hwnd_) ? SW_RESTORE : SW_SHOW);
      ::SetForegroundWindow(hwnd_);
      if (controller_) controller_->put_IsVisible(TRUE);
    });
  }
  void hide() override {
    onMain([this] {
      // A hidden view stops drawing, and the page's document reads "hidden".
      if (controller_) controller_->put_IsVisible(FALSE);
      if (hwnd_) ::ShowWindow(hwnd_, SW_HIDE);
    });
  }
  void quit() override {
    onMain([this] {
      if (hwnd_) ::DestroyWindow(hwnd_);
    });
  }
  void emit(const std::string& event, const core::Json& value) override {
    core::Json msg = {{"event", event}, {"value", value}};
    post(core::Dump(msg));
  }
  std::string browse() override {
    return onMainWait<std::string>([this] {
      std::wstring file(32768, L'\0');
      OPENFILENAMEW ofn{};
      ofn.lStructSize = sizeof ofn;
      ofn.hwndOwner = hwnd_;
      static const wchar_t filter[] = L"Программы (*.exe)\0*.exe\0";
      ofn.lpstrFilter = filter;
      ofn.lpstrFile = file.data();
      ofn.nMaxFile = static_cast<DWORD>(file.size());
      ofn.lpstrTitle = L"Программа";
      ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER;
      if (!::GetOpenFileNameW(&ofn)) return std::string();
      return win::Narrow(file.c_str());
    });
  }
  bool copy(const std::string& text) override {
    return onMainWait<bool>([this, &text] { return setClipboard(win::Widen(text)); });
  }
  void openURL(const std::string& url) override {
    std::wstring u = win::Widen(url);
    if (UrlOpener fn = gOpener.load()) {
      fn(u.c_str());
      return;
    }
    // ShellExecute may take its time over the browser's start; not on the window's thread.
    net::Go("адрес в браузер", [u] {
      ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
      auto rc =
          reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", u.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
      if (rc <= 32) net::Log().Printf("адрес не открылся: код {}", static_cast<long long>(rc));
      ::CoUninitialize();
    });
  }

 private:
  // Runs fn on the main thread: at once when called there, else posted to it.
  void onMain(std::function<void()> fn) {
    if (::GetCurrentThreadId() == mainThread_) {
      fn();
      return;
    }
    auto* box = new std::function<void()>(std::move(fn));
    if (!hwnd_ || !::PostMessageW(hwnd_, kRunOnMain, 0, reinterpret_cast<LPARAM>(box))) delete box;
  }

  template <class T>
  T onMainWait(std::function<T()> fn) {
    if (::GetCurrentThreadId() == mainThread_) return fn();
    auto done = std::make_shared<std::promise<T>>();
    auto fut = done->get_future();
    onMain([done, fn = std::move(fn)] { done->set_value(fn()); });
    // A window gone before it ran gives the empty answer rather than a wait without end; the file
    // dialog may stay open a long while.
    if (fut.wait_for(std::chrono::hours(2)) != std::future_status::ready) return T{};
    return fut.get();
  }

  bool setClipboard(const std::wstring& text) {
    if (!::OpenClipboard(hwnd_)) return false;
    bool ok = false;
    ::EmptyClipboard();
    size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    if (HGLOBAL mem = ::GlobalAlloc(GMEM_MOVEABLE, bytes)) {
      if (void* p = ::GlobalLock(mem)) {
        std::memcpy(p, text.c_str(), bytes);
        ::GlobalUnlock(mem);
        ok = ::SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
      }
      if (!ok) ::GlobalFree(mem);
    }
    ::CloseClipboard();
    return ok;
  }

  // A message to the page; any thread.
  void post(std::string json) {
    onMain([this, json = std::move(json)] {
      if (view_) view_->PostWebMessageAsJson(win::Widen(json).c_str());
    });
  }

  int loop() {
    if (!createWindow()) return 1;
    app_.setWindow(this);
    tray_ = StartTray(app_, args_.socket);
    if (!app_.hidden()) present();
    if (!startWebView()) {
      shutdown();
      return 1;
    }
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    shutdown();
    return viewBroken_ ? 1 : 0;
  }

  bool createWindow() {
    HINSTANCE inst = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WinShell::proc;
    wc.hInstance = inst;
    wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hbrBackground = ::CreateSolidBrush(kBackground);
    wc.lpszClassName = kWindowClass;
    // The program's icon resource when there is one (tervik.exe), else the built-in picture.
    wc.hIcon = ::LoadIconW(inst, MAKEINTRESOURCEW(1));
    if (!wc.hIcon) wc.hIcon = MakePictureIcon();
    ::RegisterClassExW(&wc);
    RECT r{0, 0, kWidth, kHeight};
    ::AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
    HWND h = ::CreateWindowExW(0, kWindowClass, L"tervik", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                               r.right - r.left, r.bottom - r.top, nullptr, nullptr, inst, this);
    hwnd_ = h;
    if (!h) {
      net::Log().Printf("окно не создаётся: {}", win::LastErrorText());
      return false;
    }
    darkTitleBar(hwnd_);
    return true;
  }

  bool startWebView() {
    Runtime rt = FindRuntime();
    if (rt.library.empty()) {
      noRuntime();
      return false;
    }
    std::function<HRESULT(HRESULT, wv2::ICoreWebView2Environment*)> envDone =
        [this](HRESULT hr, wv2::ICoreWebView2Environment* env) -> HRESULT {
      if (FAILED(hr) || !env) return viewFailed("среда WebView2 не создалась", hr);
      env_ = env;
      env_->AddRef();
      std::function<HRESULT(HRESULT, wv2::ICoreWebView2Controller*)> ctlDone =
          [this](HRESULT hr, wv2::ICoreWebView2Controller* c) -> HRESULT {
        if (FAILED(hr) || !c) return viewFailed("окно WebView2 не создалось", hr);
        return viewReady(c);
      };
      return attach<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
          wv2::IID_ControllerCompleted, ctlDone,
          [&](auto* cb) { return env_->CreateCoreWebView2Controller(hwnd_, cb); });
    };
    HRESULT hr = attach<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        wv2::IID_EnvironmentCompleted, envDone,
        [&](auto* cb) { return CreateEnvironment(rt, webviewDataFolder(), cb); });
    if (FAILED(hr)) {
      viewFailed("WebView2 не запускается", hr);
      return false;
    }
    return true;
  }

  void noRuntime() {
    std::string text = std::string(
                           "Для окна tervik нужна среда Microsoft Edge WebView2, а она не установлена.\n\n"
                           "Скачай её (Evergreen Runtime) с ") +
                       kRuntimeDownload + " и запусти tervik снова.\n\nТуннель это не затрагивает.";
    ::MessageBoxW(hwnd_, win::Widen(text).c_str(), L"tervik", MB_OK | MB_ICONERROR);
  }

  HRESULT viewFailed(const char* what, HRESULT hr) {
    net::Log().Printf("{}: 0x{:08x}", what, static_cast<unsigned>(hr));
    std::string text = std::string(what) + " (код 0x" + fmt::format("{:08x}", static_cast<unsigned>(hr)) +
                       "). Переустанови среду WebView2 с " + kRuntimeDownload;
    ::MessageBoxW(hwnd_, win::Widen(text).c_str(), L"tervik", MB_OK | MB_ICONERROR);
    viewBroken_ = true;
    quit();
    return S_OK;
  }

  HRESULT viewReady(wv2::ICoreWebView2Controller* c) {
    controller_ = c;
    controller_->AddRef();
    if (FAILED(controller_->get_CoreWebView2(&view_)) || !view_) return viewFailed("нет вида WebView2", E_FAIL);
    wv2::ICoreWebView2Controller2* c2 = nullptr;
    if (SUCCEEDED(controller_->QueryInterface(wv2::IID_Controller2, reinterpret_cast<void**>(&c2))) && c2) {
      // COLORREF with its top byte as alpha: opaque.
      c2->put_DefaultBackgroundColor(0xff000000u | kBackground);
      c2->Release();
    }
    configure();
    hook();
    resize();
    controller_->put_IsVisible(app_.hidden() ? FALSE : TRUE);
    view_->AddWebResourceRequestedFilter(win::Widen(std::string(kPageOrigin) + "/*").c_str(), wv2::kResourceContextAll);
    view_->Navigate(win::Widen(kPageURL).c_str());
    return S_OK;
  }

  void configure() {
    wv2::ICoreWebView2Settings* s = nullptr;
    if (FAILED(view_->get_Settings(&s)) || !s) return;
    s->put_IsScriptEnabled(TRUE);
    s->put_IsWebMessageEnabled(TRUE);
    s->put_AreDefaultScriptDialogsEnabled(FALSE);
    s->put_IsStatusBarEnabled(FALSE);
    s->put_AreDevToolsEnabled(FALSE);
    // Reload, back and "save as" have no place here; text fields keep their keyboard shortcuts.
    s->put_AreDefaultContextMenusEnabled(FALSE);
    s->put_AreHostObjectsAllowed(FALSE);
    s->put_IsZoomControlEnabled(FALSE);
    wv2::ICoreWebView2Settings5* s5 = nullptr;
    if (SUCCEEDED(s->QueryInterface(wv2::IID_Settings5, reinterpret_cast<void**>(&s5))) && s5) {
      s5->put_IsPinchZoomEnabled(FALSE);  // the page is laid out for the window's size
      s5->Release();
    }
    s->Release();
  }

  void hook() {
    using namespace wv2;
    wv2::EventRegistrationToken t{};
    std::function<HRESULT(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*)> nav =
        [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) { return navigating(a); };
    attach<ICoreWebView2NavigationStartingEventHandler>(
        IID_NavigationStartingHandler, nav, [&](auto* cb) { return view_->add_NavigationStarting(cb, &t); });
    attach<ICoreWebView2NavigationStartingEventHandler>(
        IID_NavigationStartingHandler, nav, [&](auto* cb) { return view_->add_FrameNavigationStarting(cb, &t); });
    std::function<HRESULT(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*)> nw =
        [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* a) { return newWindow(a); };
    attach<ICoreWebView2NewWindowRequestedEventHandler>(
        IID_NewWindowRequestedHandler, nw, [&](auto* cb) { return view_->add_NewWindowRequested(cb, &t); });
    std::function<HRESULT(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*)> msg =
        [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* a) { return message(a); };
    attach<ICoreWebView2WebMessageReceivedEventHandler>(
        IID_WebMessageReceivedHandler, msg, [&](auto* cb) { return view_->add_WebMessageReceived(cb, &t); });
    std::function<HRESULT(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*)> res =
        [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* a) { return serve(a); };
    attach<ICoreWebView2WebResourceRequestedEventHandler>(
        IID_WebResourceRequestedHandler, res, [&](auto* cb) { return view_->add_WebResourceRequested(cb, &t); });
    std::function<HRESULT(ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*)> done =
        [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) -> HRESULT {
      // A window started hidden tells its page so, or the page would poll unseen.
      if (app_.hidden()) emit("visible", false);
      return S_OK;
    };
    attach<ICoreWebView2NavigationCompletedEventHandler>(
        IID_NavigationCompletedHandler, done, [&](auto* cb) { return view_->add_NavigationCompleted(cb, &t); });
  }

  HRESULT navigating(wv2::ICoreWebView2NavigationStartingEventArgs* a) {
    LPWSTR raw = nullptr;
    a->get_Uri(&raw);
    std::string uri = takeString(raw);
    if (!pagePath(uri).empty()) return S_OK;
    // Everything else leaves the window: a link to the web goes to the user's browser.
    a->put_Cancel(TRUE);
    BOOL user = FALSE;
    a->get_IsUserInitiated(&user);
    if (user) app_.Open(uri);
    return S_OK;
  }

  HRESULT newWindow(wv2::ICoreWebView2NewWindowRequestedEventArgs* a) {
    // The page never gets a second window; a link meant for one opens in the browser.
    a->put_Handled(TRUE);
    LPWSTR raw = nullptr;
    a->get_Uri(&raw);
    std::string uri = takeString(raw);
    BOOL user = FALSE;
    a->get_IsUserInitiated(&user);
    if (user) app_.Open(uri);
    return S_OK;
  }

  HRESULT serve(wv2::ICoreWebView2WebResourceRequestedEventArgs* a) {
    wv2::ICoreWebView2WebResourceRequest* req = nullptr;
    if (FAILED(a->get_Request(&req)) || !req) return S_OK;
    LPWSTR raw = nullptr;
    req->get_Uri(&raw);
    req->Release();
    std::string path = pagePath(takeString(raw));
    PageFile f;
    if (!path.empty() && path.find("/../") == std::string::npos) f = FindPageFile(path);
    IStream* body = nullptr;
    int status = 404;
    const wchar_t* reason = L"Not Found";
    std::string headers = "Content-Type: text/plain; charset=utf-8";
    if (f.data) {
      body = ::SHCreateMemStream(f.data, static_cast<UINT>(f.size));
      status = 200;
      reason = L"OK";
      headers = "Content-Type: " + contentType(path);
    }
    headers += std::string("\r\nContent-Security-Policy: ") + kPolicy + "\r\nCache-Control: no-store";
    wv2::ICoreWebView2WebResourceResponse* resp = nullptr;
    if (SUCCEEDED(env_->CreateWebResourceResponse(body, status, reason, win::Widen(headers).c_str(), &resp)) && resp) {
      a->put_Response(resp);
      resp->Release();
    }
    if (body) body->Release();
    return S_OK;
  }

  HRESULT message(wv2::ICoreWebView2WebMessageReceivedEventArgs* a) {
    // Only the page itself may call: a frame or a page from elsewhere is not ours.
    LPWSTR src = nullptr;
    a->get_Source(&src);
    if (pagePath(takeString(src)).empty()) return S_OK;
    LPWSTR raw = nullptr;
    if (FAILED(a->get_WebMessageAsJson(&raw)) || !raw) return S_OK;
    std::string text = takeString(raw);
    int64_t id = messageId(text);
    if (id < 0) return S_OK;  // nothing to answer to
    if (inFlight_.fetch_add(1) >= kMaxInFlight) {
      inFlight_.fetch_sub(1);
      reply(id, Bridge::Reply{false, nullptr, "слишком много вызовов окна сразу"});
      return S_OK;
    }
    net::Go("вызов окна", [this, id, text = std::move(text)] {
      auto out = bridge_.Invoke(text);
      inFlight_.fetch_sub(1);
      reply(id, out);
    });
    return S_OK;
  }

  void reply(int64_t id, const Bridge::Reply& out) {
    core::Json msg = {{"id", id}};
    if (out.ok) msg["result"] = out.value;
    else msg["error"] = out.error;
    post(core::Dump(msg));
  }

  // The call's id, -1 when the message is no call at all (too large, too deep, not an object, no
  // whole-number id): the bridge then has nobody to answer.
  static int64_t messageId(const std::string& text) {
    if (text.size() > kMaxMessage) return -1;
    bool deep = false;
    core::Json msg = core::Json::parse(
        text,
        [&](int depth, core::Json::parse_event_t, core::Json&) {
          if (depth > kMaxDepth) deep = true;
          return !deep;
        },
        false);
    if (deep || msg.is_discarded() || !msg.is_object()) return -1;
    auto it = msg.find("id");
    if (it == msg.end() || !it->is_number_integer()) return -1;
    int64_t id = it->get<int64_t>();
    return id >= 0 ? id : -1;
  }

  void resize() {
    if (!controller_) return;
    RECT r{};
    ::GetClientRect(hwnd_, &r);
    controller_->put_Bounds(r);
  }

  void shutdown() {
    if (tray_) tray_->stop();
    if (controller_) controller_->Close();
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinShell*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return ::DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(hwnd, msg, wp, lp);
  }

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == showMessage_ && showMessage_ != 0) {
      // A second start of the program: it ends, and this window comes forward.
      app_.Show();
      return 0;
    }
    switch (msg) {
      case kRunOnMain: {
        std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lp));
        (*fn)();
        return 0;
      }
      case WM_SIZE:
        resize();
        return 0;
      case WM_MOVE:
      case WM_MOVING:
        if (controller_) controller_->NotifyParentWindowPositionChanged();
        break;
      case WM_GETMINMAXINFO: {
        RECT r{0, 0, kMinWidth, kMinHeight};
        ::AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        mm->ptMinTrackSize = {r.right - r.left, r.bottom - r.top};
        return 0;
      }
      case WM_CLOSE:
        // Closing only hides: the program lives on in the tray until "Выйти".
        if (app_.quitting()) break;
        app_.Hide();
        return 0;
      case WM_DESTROY:
        hwnd_ = nullptr;
        ::PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
  }

  App& app_;
  Bridge& bridge_;
  Args args_;
  DWORD mainThread_ = 0;
  UINT showMessage_ = 0;
  // Written on the main thread at creation and destruction, read by workers that post to it.
  std::atomic<HWND> hwnd_{nullptr};
  wv2::ICoreWebView2Environment* env_ = nullptr;
  wv2::ICoreWebView2Controller* controller_ = nullptr;
  wv2::ICoreWebView2* view_ = nullptr;
  Tray* tray_ = nullptr;
  bool viewBroken_ = false;  // main thread
  std::atomic<int> inFlight_{0};
};

}  // namespace

void SetUrlOpener(UrlOpener fn) { gOpener.store(fn); }

int RunShell(App& app, Bridge& bridge, const Args& args) {
  auto* shell = new WinShell(app, bridge, args);  // lives as long as the process: workers may outlast run()
  return shell->run();
}

}  // namespace tervik::app
