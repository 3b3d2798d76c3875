// A stand-in for the WebView2 runtime library (EmbeddedBrowserWebView.dll) for the window's tests
// under wine. It exports the runtime's creation entry point and implements the interfaces the shell
// uses the way the runtime does: creation completes later on the creating thread's message loop,
// events are raised on that thread, strings handed out are CoTaskMemAlloc'ed, a navigation or a
// message runs the shell's handlers. It draws nothing.
//
// The test drives it through the StandIn_* exports (from any thread; they run on the view's thread)
// and reads back what the shell did through StandIn_State.
#include <windows.h>
#include <shlwapi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/webview2_windows.h"

namespace wv2 = tervik::app::wv2;

namespace {

// Carries a std::function pointer in lParam. wParam says who owns it: 0 for a sender that waits
// and keeps it, 1 for a heap copy that proc deletes. The shell's kRunOnMain has the same number
// but goes to another window with its own procedure, so the two don't meet.
constexpr UINT kRun = WM_APP + 1;

// The length -1 makes the count include the terminator, hence n - 1 characters: "abc" gives n = 4
// and a string of 3, and the second call writes its terminator onto the string's own. Empty input
// gives n = 1 and a failed conversion n = 0; both return an empty string.
std::wstring widen(const char* s) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) ::MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w) {
  // A null pointer reads as empty text, so an absent data folder is recorded as "".
  if (!w) return "";
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// The receiver owns the copy and frees it with CoTaskMemFree, as the shell's takeString does;
// memory from any other allocator would break that. The size counts the terminator.
LPWSTR taskString(const std::wstring& s) {
  auto* p = static_cast<wchar_t*>(::CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
  return p;
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // The escape is six characters and a terminator, so eight bytes are enough.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Each element becomes a JSON string, even when it is JSON itself: a posted {"id":1} is listed as
// "{\"id\":1}", and the reader has to parse it a second time. An empty vector gives [].
std::string list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + quote(v[i]);
  return out + "]";
}

using wv2::ComObject;

// What the shell did, for the test to read.
struct Record {
  // Guards the fields below: the view's thread writes them while a test thread may be reading. It
  // isn't recursive, so it must not be held while a shell handler runs; a handler may call
  // straight back into PostWebMessageAsJson, which locks it again.
  std::mutex mu;
  std::string dataFolder, targetVersion;
  bool optionsRead = false;
  bool created = false;
  bool visible = false;
  bool closed = false;
  RECT bounds{};
  COLORREF background = 0;
  std::vector<std::string> navigated, filters, posted, scripts;
  // These start as true so that a false in the reported state can only come from a put_ call by
  // the shell.
  bool devTools = true, contextMenus = true, pinch = true, zoom = true, hostObjects = true, dialogs = true;
};
// One record for the whole process, written by the settings, view, controller and environment
// objects. Its lists only grow, so a test sees everything since the start, in order.
Record rec;

// Null until the creation entry point has run makeWindow. The thread that made it is the view's
// thread, and its message loop runs whatever onView and later hand over.
HWND gWindow = nullptr;  // the stand-in's window on the view's thread

// Runs fn on the view's thread and waits for it.
bool onView(std::function<void()> fn) {
  if (!gWindow) return false;
  // A caller already on the view's thread runs fn in place.
  if (::GetWindowThreadProcessId(gWindow, nullptr) == ::GetCurrentThreadId()) {
    fn();
    return true;
  }
  // SendMessageW returns only after proc has run fn, so fn and the locals it captures by reference
  // may stay on the caller's stack. proc answers 1; a failed send gives 0 and so false. The view's
  // thread must be handling messages, or the caller blocks.
  return ::SendMessageW(gWindow, kRun, 0, reinterpret_cast<LPARAM>(&fn)) == 1;
}

// Queues fn for the view's thread (the runtime completes its creation calls that way).
void later(std::function<void()> fn) {
  // The post returns before fn runs, so the function moves to the heap. With wParam 1 proc becomes
  // its owner; if the post fails nobody will run it, and it is deleted here.
  auto* box = new std::function<void()>(std::move(fn));
  if (!::PostMessageW(gWindow, kRun, 1, reinterpret_cast<LPARAM>(box))) delete box;
}

LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kRun) {
    auto* fn = reinterpret_cast<std::function<void()>*>(lp);
    (*fn)();
    // Only a posted function is a heap copy. One that was sent lives on the waiting caller's stack
    // and must not be deleted.
    if (wp == 1) delete fn;
    // Tells onView that the function ran.
    return 1;
  }
  return ::DefWindowProcW(h, msg, wp, lp);
}

void makeWindow() {
  // A second environment keeps the first window and with it the first thread.
  if (gWindow) return;
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"tervik-webview-standin";
  ::RegisterClassW(&wc);
  // A message-only window is never shown and gets no broadcasts, so the shell's broadcast to a
  // running instance doesn't arrive here. Its messages go to the thread that calls this.
  gWindow = ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

// The six switches made with FLAG land in the record and show up in StandIn_State; the rest are
// accepted and forgotten.
class Settings final : public ComObject<wv2::ICoreWebView2Settings5> {
 public:
  // Both ids are given because the shell gets the basic interface first and then asks the same
  // object for ICoreWebView2Settings5 to turn off pinch zoom.
  Settings() : ComObject({wv2::IID_Settings, wv2::IID_Settings5}) {}
// A getter and setter over one field of the record, each under the lock. A nonzero BOOL is stored
// as true.
#define FLAG(name, field)                                  \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* v) override { \
    std::lock_guard l(rec.mu);                             \
    *v = rec.field;                                        \
    return S_OK;                                           \
  }                                                        \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL v) override {  \
    std::lock_guard l(rec.mu);                             \
    rec.field = v != FALSE;                                \
    return S_OK;                                           \
  }
// A switch with no effect: a put succeeds but isn't kept, so the getter still says TRUE after a
// put of FALSE.
#define IGNORED(name)                                      \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* v) override { \
    *v = TRUE;                                             \
    return S_OK;                                           \
  }                                                        \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL) override { return S_OK; }
  IGNORED(IsScriptEnabled)
  IGNORED(IsWebMessageEnabled)
  FLAG(AreDefaultScriptDialogsEnabled, dialogs)
  IGNORED(IsStatusBarEnabled)
  FLAG(AreDevToolsEnabled, devTools)
  FLAG(AreDefaultContextMenusEnabled, contextMenus)
  FLAG(AreHostObjectsAllowed, hostObjects)
  FLAG(IsZoomControlEnabled, zoom)
  IGNORED(IsBuiltInErrorPageEnabled)
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* v) override {
    *v = taskString(L"stand-in");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR) override { return S_OK; }
  IGNORED(AreBrowserAcceleratorKeysEnabled)
  IGNORED(IsPasswordAutosaveEnabled)
  IGNORED(IsGeneralAutofillEnabled)
  FLAG(IsPinchZoomEnabled, pinch)
#undef FLAG
#undef IGNORED
};

class Response final : public ComObject<wv2::ICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* body, int status, std::wstring headers)
      : ComObject({wv2::IID_WebResourceResponse}), body_(body), status_(status), headers_(std::move(headers)) {
    // The shell releases its stream once it has handed the response over, so the response needs
    // its own reference for read() to work later. An answer without content, such as the shell's
    // 404, has a null body.
    if (body_) body_->AddRef();
  }
  ~Response() override {
    if (body_) body_->Release();
  }
  std::string read() {
    std::string out;
    if (!body_) return out;
    LARGE_INTEGER zero{};
    // Starts from the beginning wherever the position stands, so reading twice gives the same
    // bytes.
    body_->Seek(zero, STREAM_SEEK_SET, nullptr);
    // Read in pieces until one comes back empty: a body of 10000 bytes arrives as 4096, 4096 and
    // 1808, and the next read with n = 0 ends the loop.
    char buf[4096];
    ULONG n = 0;
    while (SUCCEEDED(body_->Read(buf, sizeof buf, &n)) && n > 0) out.append(buf, n);
    return out;
  }
  // StandIn_Request reads the status and headers straight from these fields.
  IStream* body_;
  int status_;
  std::wstring headers_;
};

class Request final : public ComObject<wv2::ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri) : ComObject({wv2::IID_WebResourceRequest}), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override {
    *v = taskString(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR v) override {
    uri_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* v) override {
    *v = taskString(L"GET");
    return S_OK;
  }
  std::wstring uri_;
};

// Carries one load through the shell's handlers: it owns the request they look at and holds a
// reference to the response they put. View::request takes that response out before the object
// goes.
class ResourceArgs final : public ComObject<wv2::ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit ResourceArgs(std::wstring uri) : ComObject({wv2::IID_WebResourceRequestedArgs}), req_(new Request(uri)) {}
  ~ResourceArgs() override {
    req_->Release();
    if (resp_) resp_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(wv2::ICoreWebView2WebResourceRequest** r) override {
    // The caller gets a reference of its own and releases it, as serve() does; the one dropped in
    // the destructor is separate.
    req_->AddRef();
    *r = req_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(wv2::ICoreWebView2WebResourceResponse** r) override {
    *r = resp_;
    if (resp_) resp_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(wv2::ICoreWebView2WebResourceResponse* r) override {
    // The last response put wins; the reference to an earlier one is dropped first.
    if (resp_) resp_->Release();
    // Only responses of this runtime's environment come back here.
    resp_ = static_cast<Response*>(r);
    if (resp_) resp_->AddRef();
    return S_OK;
  }
  Request* req_;
  // Still null after the handlers have run when none of them answered.
  Response* resp_ = nullptr;
};

// One object serves every handler of a navigation, so they share a single cancel flag and the last
// put_Cancel counts. View::navigate reads the flag afterwards.
class NavArgs final : public ComObject<wv2::ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavArgs(std::wstring uri, bool user)
      : ComObject({wv2::IID_NavigationStartingArgs}), uri_(std::move(uri)), user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override {
    *v = taskString(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
    *v = user_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) override {
    *v = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(void** h) override {
    *h = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override {
    *v = cancel_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
    cancel_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = 1;
    return S_OK;
  }
  std::wstring uri_;
  // The shell opens a cancelled address in the browser only when this is set, so a test can try a
  // click and a scripted navigation separately.
  BOOL user_;
  BOOL cancel_ = FALSE;
};

// Reports success every time; a failed load can't be played through it.
class CompletedArgs final : public ComObject<wv2::ICoreWebView2NavigationCompletedEventArgs> {
 public:
  CompletedArgs() : ComObject({wv2::IID_NavigationCompletedArgs}) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* v) override {
    *v = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* v) override {
    *v = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = 1;
    return S_OK;
  }
};

class NewWindowArgs final : public ComObject<wv2::ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::wstring uri, bool user)
      : ComObject({wv2::IID_NewWindowRequestedArgs}), uri_(std::move(uri)), user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override {
    *v = taskString(uri_);
    return S_OK;
  }
  // The shell can't supply a view for the new window; it can only mark the request as handled.
  HRESULT STDMETHODCALLTYPE put_NewWindow(wv2::ICoreWebView2*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_NewWindow(wv2::ICoreWebView2** w) override {
    *w = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
    handled_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override {
    *v = handled_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
    *v = user_;
    return S_OK;
  }
  std::wstring uri_;
  BOOL user_;
  BOOL handled_ = FALSE;
};

class MessageArgs final : public ComObject<wv2::ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  // The source is whatever address the test claims for the sender. The shell checks it against the
  // page's origin before it reads the message.
  MessageArgs(std::wstring json, std::wstring source)
      : ComObject({wv2::IID_WebMessageReceivedArgs}), json_(std::move(json)), source_(std::move(source)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override {
    *v = taskString(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* v) override {
    *v = taskString(json_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* v) override {
    *v = nullptr;
    return E_INVALIDARG;  // the page posts objects, not strings
  }
  std::wstring json_, source_;
};

// A list of the shell's handlers for one event.
template <class H>
struct Handlers {
  // Pairs of token and handler, with one reference held for each handler in the list.
  std::vector<std::pair<int64_t, H*>> list;
  int64_t next = 1;
  HRESULT add(H* h, wv2::EventRegistrationToken* t) {
    // The shell's attach drops its own reference right after the add call, so without this one the
    // handler would be gone before the first event.
    h->AddRef();
    list.push_back({next, h});
    // Tokens count up from 1 and aren't reused: after adds give 1 and 2, removing 1 and adding
    // again gives 3. The event stubs hand out 0, which matches no entry here.
    t->value = next++;
    return S_OK;
  }
  HRESULT remove(wv2::EventRegistrationToken t) {
    for (auto it = list.begin(); it != list.end(); ++it)
      if (it->first == t.value) {
        it->second->Release();
        // Erasing invalidates the iterator, so the function returns at once instead of looping on.
        list.erase(it);
        return S_OK;
      }
    return E_INVALIDARG;
  }
};

// Declared early because View::request needs it; the definition stands further down beside the
// pattern matcher.
bool filtered(const std::string& uri);

// For events that are never raised: the add succeeds so that a caller can carry on, but the
// handler isn't kept or referenced.
#define NOTIMPL_EVENT(name)                                                              \
  HRESULT STDMETHODCALLTYPE add_##name(void*, wv2::EventRegistrationToken* t) override { \
    t->value = 0;                                                                        \
    return S_OK;                                                                         \
  }                                                                                      \
  HRESULT STDMETHODCALLTYPE remove_##name(wv2::EventRegistrationToken) override { return S_OK; }

// Keeps the shell's handlers for each event and plays the events to them. The shell reaches it
// through the interface, the exports through navigate, openWindow, message and request; all four
// run handlers and belong on the view's thread.
class View final : public ComObject<wv2::ICoreWebView2> {
 public:
  View() : ComObject({wv2::IID_WebView}), settings_(new Settings) {}
  HRESULT STDMETHODCALLTYPE get_Settings(wv2::ICoreWebView2Settings** s) override {
    settings_->AddRef();
    *s = settings_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    *uri = taskString(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    {
      std::lock_guard l(rec.mu);
      // Recorded at once, before the handlers decide, so a cancelled address is in the list too.
      rec.navigated.push_back(narrow(uri));
    }
    // The runtime asks the page's handlers first, then loads and reports the end.
    std::wstring u = uri;
    // Navigate returns before any handler runs. The address is captured as a copy because the
    // caller's buffer may be gone by then; the shell passes a temporary.
    later([this, u] {
      // A cancelled navigation leaves the source as it was and raises no completion.
      if (navigate(u, false, false)) return;
      source_ = u;
      auto* a = new CompletedArgs;
      for (auto& [t, h] : completed_.list) h->Invoke(this, a);
      a->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(wv2::ICoreWebView2NavigationStartingEventHandler* h,
                                                   wv2::EventRegistrationToken* t) override {
    return starting_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(wv2::EventRegistrationToken t) override {
    return starting_.remove(t);
  }
  NOTIMPL_EVENT(ContentLoading)
  NOTIMPL_EVENT(SourceChanged)
  NOTIMPL_EVENT(HistoryChanged)
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(wv2::ICoreWebView2NavigationCompletedEventHandler* h,
                                                    wv2::EventRegistrationToken* t) override {
    return completed_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(wv2::EventRegistrationToken t) override {
    return completed_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(wv2::ICoreWebView2NavigationStartingEventHandler* h,
                                                        wv2::EventRegistrationToken* t) override {
    // Kept apart from starting_ so that a test can tell whether the shell also guards frames; it
    // has to register its handler for each of the two events.
    return frameStarting_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(wv2::EventRegistrationToken t) override {
    return frameStarting_.remove(t);
  }
  NOTIMPL_EVENT(FrameNavigationCompleted)
  NOTIMPL_EVENT(ScriptDialogOpening)
  NOTIMPL_EVENT(PermissionRequested)
  NOTIMPL_EVENT(ProcessFailed)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return E_NOTIMPL; }
  // The script is recorded, not run. The handler gets the JSON text null as its result, later on
  // the message loop.
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, wv2::ICoreWebView2ExecuteScriptCompletedHandler* h) override {
    {
      std::lock_guard l(rec.mu);
      rec.scripts.push_back(narrow(script));
    }
    if (h) {
      // Keeps the handler alive until the queued call, which releases it.
      h->AddRef();
      later([h] {
        h->Invoke(S_OK, L"null");
        h->Release();
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(int, IStream*, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
  // Replies and events from the shell end here, in the order it posts them; tests read them as
  // "posted" in the state.
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    std::lock_guard l(rec.mu);
    rec.posted.push_back(narrow(json));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(wv2::ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   wv2::EventRegistrationToken* t) override {
    return messages_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(wv2::EventRegistrationToken t) override {
    return messages_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, void*) override { return E_NOTIMPL; }
  // There is no separate browser process, so the caller's own id is given.
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(DWORD* pid) override {
    *pid = ::GetCurrentProcessId();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* v) override {
    *v = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* v) override {
    *v = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GoBack() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stop() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(wv2::ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   wv2::EventRegistrationToken* t) override {
    return newWindow_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(wv2::EventRegistrationToken t) override {
    return newWindow_.remove(t);
  }
  NOTIMPL_EVENT(DocumentTitleChanged)
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* v) override {
    *v = taskString(L"tervik");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return E_NOTIMPL; }
  NOTIMPL_EVENT(ContainsFullScreenElementChanged)
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* v) override {
    *v = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(wv2::ICoreWebView2WebResourceRequestedEventHandler* h,
                                                     wv2::EventRegistrationToken* t) override {
    return resources_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(wv2::EventRegistrationToken t) override {
    return resources_.remove(t);
  }
  // The kind of resource is ignored; the address pattern alone decides whether a load reaches the
  // shell.
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int) override {
    std::lock_guard l(rec.mu);
    rec.filters.push_back(narrow(uri));
    return S_OK;
  }
  // Filters stay in force once added.
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR, int) override { return S_OK; }

  // View's thread. True when a handler cancelled.
  bool navigate(const std::wstring& uri, bool user, bool frame) {
    auto* a = new NavArgs(uri, user);
    // The handlers run here, one after another, before the function returns. None may add or
    // remove a handler of the same event meanwhile, as that would change the vector under the
    // loop.
    for (auto& [t, h] : (frame ? frameStarting_ : starting_).list) h->Invoke(this, a);
    // Read before the release, which may free the arguments.
    bool cancelled = a->cancel_ != FALSE;
    a->Release();
    return cancelled;
  }
  bool openWindow(const std::wstring& uri, bool user) {
    auto* a = new NewWindowArgs(uri, user);
    for (auto& [t, h] : newWindow_.list) h->Invoke(this, a);
    bool handled = a->handled_ != FALSE;
    a->Release();
    return handled;
  }
  // Returns when the handlers have. A call the shell passes to its bridge is answered from a
  // worker, so the reply may reach the record only later.
  void message(const std::wstring& json, const std::wstring& source) {
    auto* a = new MessageArgs(json, source);
    for (auto& [t, h] : messages_.list) h->Invoke(this, a);
    a->Release();
  }
  // The response the shell gave, or null when none of its filters covers the address (the runtime
  // then loads the address itself; the stand-in has nothing to load).
  Response* request(const std::wstring& uri) {
    // As in the runtime, the shell is asked only about addresses its filters cover. The lock taken
    // for this check is free again before the handlers run.
    if (!filtered(narrow(uri.c_str()))) return nullptr;
    auto* a = new ResourceArgs(uri);
    for (auto& [t, h] : resources_.list) h->Invoke(this, a);
    Response* r = a->resp_;
    // The arguments drop their reference when they go, so the response needs another one to
    // outlive them. The caller has to release it.
    if (r) r->AddRef();
    a->Release();
    return r;
  }

 private:
  Settings* settings_;
  // Moves on only when a Navigate by the shell goes through; navigations started by
  // StandIn_Navigate leave it alone.
  std::wstring source_ = L"about:blank";
  Handlers<wv2::ICoreWebView2NavigationStartingEventHandler> starting_, frameStarting_;
  Handlers<wv2::ICoreWebView2NavigationCompletedEventHandler> completed_;
  Handlers<wv2::ICoreWebView2NewWindowRequestedEventHandler> newWindow_;
  Handlers<wv2::ICoreWebView2WebMessageReceivedEventHandler> messages_;
  Handlers<wv2::ICoreWebView2WebResourceRequestedEventHandler> resources_;
};

// The view of the controller made last, null before that. It is set and used on the view's thread,
// so it needs no lock.
View* gView = nullptr;

class Controller final : public ComObject<wv2::ICoreWebView2Controller2> {
 public:
  explicit Controller(HWND parent) : ComObject({wv2::IID_Controller, wv2::IID_Controller2}), parent_(parent) {
    // The view comes with its controller, within the same queued call that then runs the shell's
    // completion handler, where the shell adds its event handlers.
    gView = new View;
  }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
    std::lock_guard l(rec.mu);
    *v = rec.visible;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    std::lock_guard l(rec.mu);
    // Follows the shell's show and hide calls; nothing is drawn either way.
    rec.visible = v != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* r) override {
    std::lock_guard l(rec.mu);
    *r = rec.bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    std::lock_guard l(rec.mu);
    rec.bounds = r;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* z) override {
    *z = 1.0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return S_OK; }
  NOTIMPL_EVENT(ZoomFactorChanged)
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT r, double) override { return put_Bounds(r); }
  HRESULT STDMETHODCALLTYPE MoveFocus(int) override { return S_OK; }
  NOTIMPL_EVENT(MoveFocusRequested)
  NOTIMPL_EVENT(GotFocus)
  NOTIMPL_EVENT(LostFocus)
  NOTIMPL_EVENT(AcceleratorKeyPressed)
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* w) override {
    *w = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND w) override {
    parent_ = w;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    std::lock_guard l(rec.mu);
    // Only noted: the view and its handlers stay as they are.
    rec.closed = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv2::ICoreWebView2** v) override {
    // The shell gets a reference of its own; each call returns the same view.
    gView->AddRef();
    *v = gView;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COLORREF* c) override {
    std::lock_guard l(rec.mu);
    *c = rec.background;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COLORREF c) override {
    std::lock_guard l(rec.mu);
    // Stored as passed. The shell puts 0xff over RGB(7, 12, 20), which is 0xff140c07, so the state
    // shows 4279503879.
    rec.background = c;
    return S_OK;
  }

 private:
  HWND parent_;
};

class Environment final : public ComObject<wv2::ICoreWebView2Environment> {
 public:
  Environment() : ComObject({wv2::IID_Environment}) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
    // A bad parent is refused right away and the handler isn't called.
    if (!::IsWindow(parent)) return E_INVALIDARG;
    // The shell releases its handler as soon as this call returns, so the queued function needs a
    // reference of its own.
    h->AddRef();
    later([parent, h] {
      auto* c = new Controller(parent);
      {
        std::lock_guard l(rec.mu);
        // Set before the handler runs, and the lock is let go first. "created" therefore doesn't
        // yet mean that the shell has set up its view.
        rec.created = true;
      }
      h->Invoke(S_OK, c);
      h->Release();
      // The shell took its own reference in the handler; this drops the one from new.
      c->Release();
    });
    return S_OK;
  }
  // The reason phrase isn't kept. A null content is allowed, and null headers become empty ones.
  // The caller owns the reference that comes back.
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                                                      wv2::ICoreWebView2WebResourceResponse** out) override {
    *out = new Response(content, status, headers ? headers : L"");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* v) override {
    *v = taskString(L"120.0.0.0");
    return S_OK;
  }
};

// The runtime's filter patterns: '*' stands for any run of characters, the rest compares as is.
bool matches(const char* pat, const char* s) {
  if (*pat == '\0') return *s == '\0';
  // Tries the star as an empty run first, then lets it swallow one character and tries again.
  if (*pat == '*') return matches(pat + 1, s) || (*s && matches(pat, s + 1));
  // Letters compare without regard to case. The casts matter because tolower is undefined for
  // negative values, which bytes from 0x80 up can be as plain char.
  return *s && std::tolower(static_cast<unsigned char>(*pat)) == std::tolower(static_cast<unsigned char>(*s)) &&
         matches(pat + 1, s + 1);
}

// One matching filter is enough; before the shell has added any, no address is covered.
bool filtered(const std::string& uri) {
  std::lock_guard l(rec.mu);
  for (const auto& f : rec.filters)
    if (matches(f.c_str(), uri.c_str())) return true;
  return false;
}

// Copies what fits and ends it with a terminator, but returns the whole length: "abcdef" with cap
// 4 writes "abc" and returns 6. A result of cap or more means the text was cut. A null buffer or a
// cap of 0 only measures.
int copyOut(const std::string& s, char* out, int cap) {
  if (!out || cap <= 0) return static_cast<int>(s.size());
  int n = static_cast<int>(std::min<size_t>(s.size(), static_cast<size_t>(cap - 1)));
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
  return static_cast<int>(s.size());
}

}  // namespace

extern "C" {

// Checks the options, notes what the shell asked for and queues the environment. S_OK only means
// that the creation has begun; the environment arrives through done on this thread's message loop,
// and the controller the shell then requests takes another turn of it.
__declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool, int runtimeType, PCWSTR userDataFolder, IUnknown* options,
                                                wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  if (!done || runtimeType != 0) return E_INVALIDARG;
  wv2::ICoreWebView2EnvironmentOptions* o = nullptr;
  std::string version;
  // The runtime refuses options without the version they must be compatible with.
  if (!options || FAILED(options->QueryInterface(wv2::IID_EnvironmentOptions, reinterpret_cast<void**>(&o))) || !o)
    return E_INVALIDARG;
  LPWSTR v = nullptr;
  if (FAILED(o->get_TargetCompatibleBrowserVersion(&v)) || !v) {
    // The options interface from QueryInterface is released on the refusing path as well as on the
    // normal one.
    o->Release();
    return E_INVALIDARG;
  }
  version = narrow(v);
  ::CoTaskMemFree(v);
  o->Release();
  {
    std::lock_guard l(rec.mu);
    rec.dataFolder = narrow(userDataFolder);
    rec.targetVersion = version;
    rec.optionsRead = true;
  }
  // Must come before later(): a message posted to a null window goes to the thread's queue and
  // wouldn't reach proc.
  makeWindow();
  // Held until the queued function has called the handler, since the shell lets go of it when this
  // function returns.
  done->AddRef();
  later([done] {
    auto* env = new Environment;
    done->Invoke(S_OK, env);
    done->Release();
    env->Release();
  });
  return S_OK;
}

// What the shell did, as one JSON object; the length of the whole text.
__declspec(dllexport) int StandIn_State(char* out, int cap) {
  // Takes the lock instead of going through the view's thread, so it also answers before the view
  // exists or while that thread is busy.
  std::lock_guard l(rec.mu);
  // Only flags and numbers, whose length is bounded, go through this buffer. Paths and lists of
  // any length are appended to the string below.
  char buf[256];
  std::snprintf(
      buf, sizeof buf, "\"created\":%s,\"visible\":%s,\"closed\":%s,\"bounds\":[%ld,%ld,%ld,%ld],\"background\":%lu,",
      rec.created ? "true" : "false", rec.visible ? "true" : "false", rec.closed ? "true" : "false", rec.bounds.left,
      rec.bounds.top, rec.bounds.right, rec.bounds.bottom, static_cast<unsigned long>(rec.background));
  std::string s = "{" + std::string(buf);
  s += "\"dataFolder\":" + quote(rec.dataFolder) + ",\"targetVersion\":" + quote(rec.targetVersion) + ",";
  s += std::string("\"devTools\":") + (rec.devTools ? "true" : "false") +
       ",\"contextMenus\":" + (rec.contextMenus ? "true" : "false") + ",\"pinch\":" + (rec.pinch ? "true" : "false") +
       ",\"zoom\":" + (rec.zoom ? "true" : "false") + ",\"hostObjects\":" + (rec.hostObjects ? "true" : "false") +
       ",\"dialogs\":" + (rec.dialogs ? "true" : "false") + ",";
  s += "\"navigated\":" + list(rec.navigated) + ",\"filters\":" + list(rec.filters) +
       ",\"posted\":" + list(rec.posted) + ",\"scripts\":" + list(rec.scripts) + "}";
  return copyOut(s, out, cap);
}

// The page starts a navigation to uri (user: from a click; frame: in a frame of the page). 1 when
// the shell cancelled it, 0 when it let it go, -1 before the view exists.
__declspec(dllexport) int StandIn_Navigate(const char* uri, int user, int frame) {
  // Stays -1 when the function can't run or there is no view yet.
  int out = -1;
  std::wstring u = widen(uri);
  onView([&] {
    // The window exists from the creation call on, the view only once the controller is made, so
    // both are checked. Only the starting handlers run here: nothing loads and no completion
    // follows.
    if (gView) out = gView->navigate(u, user != 0, frame != 0) ? 1 : 0;
  });
  return out;
}

// The page asks for a new window on uri: 1 when the shell handled it (no window), 0 when not.
__declspec(dllexport) int StandIn_NewWindow(const char* uri, int user) {
  // As with StandIn_Navigate, -1 means that there is no view yet.
  int out = -1;
  std::wstring u = widen(uri);
  onView([&] {
    if (gView) out = gView->openWindow(u, user != 0) ? 1 : 0;
  });
  return out;
}

// The page at source posts json (chrome.webview.postMessage of that value).
__declspec(dllexport) int StandIn_Post(const char* json, const char* source) {
  int out = -1;
  std::wstring j = widen(json), s = widen(source);
  onView([&] {
    if (!gView) return;
    gView->message(j, s);
    // Means that the message reached the shell's handlers, not that they accepted it; one from a
    // foreign source gives 0 too.
    out = 0;
  });
  return out;
}

// The page loads uri: the status of the shell's response (0 when it gave none), its headers and
// body (the body's whole length is returned through bodyLen).
__declspec(dllexport) int StandIn_Request(const char* uri, char* headers, int hcap, char* body, int bcap,
                                          int* bodyLen) {
  // Three outcomes: -1 without a view, 0 when no filter covers the address or no handler answered,
  // else the shell's own status. In the first two the output buffers stay untouched.
  int status = -1;
  std::wstring u = widen(uri);
  onView([&] {
    if (!gView) return;
    Response* r = gView->request(u);
    if (!r) {
      status = 0;
      return;
    }
    status = r->status_;
    copyOut(narrow(r->headers_.c_str()), headers, hcap);
    std::string b = r->read();
    *bodyLen = static_cast<int>(b.size());
    // The body may be binary, so it gets no terminator. With 10000 bytes and a bcap of 4096, the
    // first 4096 are copied and bodyLen says 10000.
    if (body && bcap > 0) std::memcpy(body, b.data(), std::min<size_t>(b.size(), static_cast<size_t>(bcap)));
    // Gives back the reference that View::request added for the caller.
    r->Release();
  });
  return status;
}

}  // extern "C"
