#include "app/shell_windows.h"

#include <commctrl.h>

#include <atomic>
#include <memory>

#include "app/shell.h"
#include "app/tray_view.h"
#include "client/net/log.h"
#include "client/net/win.h"

namespace tervik::app {

namespace {

namespace win = net::win;

constexpr UINT kShowView = WM_APP + 11;
constexpr UINT kIconID = 1;
constexpr const wchar_t* kQuitHint = L"Окно закроется, туннель останется как есть";

std::atomic<TrayNotify> gNotify{nullptr};

BOOL notify(DWORD msg, NOTIFYICONDATAW* d) {
  TrayNotify fn = gNotify.load();
  return fn ? fn(msg, d) : ::Shell_NotifyIconW(msg, d);
}

void copyTip(wchar_t (&dst)[128], const std::string& text) {
  std::wstring w = win::Widen(text);
  size_t n = std::min(w.size(), std::size(dst) - 1);
  std::wmemcpy(dst, w.data(), n);
  dst[n] = L'\0';
}

class WinTray final : public Tray {
 public:
  WinTray(App& app, std::string socket)
      : app_(app),
        poll_(
            std::move(socket), [this](const TrayView& v) { post(v); }, [&app](const ipc::Request& r) { app.Call(r); }) {
  }

  void start() {
    HINSTANCE inst = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WinTray::proc;
    wc.hInstance = inst;
    wc.lpszClassName = kTrayWindowClass;
    ::RegisterClassExW(&wc);
    // A hidden top-level window rather than a message-only one: the menu needs a window that can
    // come to the foreground, or it would not close on a click elsewhere.
    hwnd_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass, L"tervik", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              inst, this);
    taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    menu_ = ::CreatePopupMenu();
    ::AppendMenuW(menu_, MF_STRING, kTrayToggle, L"Подключить");
    ::AppendMenuW(menu_, MF_STRING, kTrayOpen, L"Открыть");
    ::AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu_, MF_STRING, kTrayQuit, L"Выйти");
    icon_ = MakePictureIcon();
    makeHint();
    addIcon();
    poll_.Start();
  }

  void stop() override {
    if (stopped_.exchange(true)) return;
    poll_.Stop();
    NOTIFYICONDATAW d = base();
    notify(NIM_DELETE, &d);
    if (hwnd_) ::DestroyWindow(hwnd_);
    hwnd_ = nullptr;
  }

 private:
  NOTIFYICONDATAW base() const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = hwnd_;
    d.uID = kIconID;
    return d;
  }

  void addIcon() {
    NOTIFYICONDATAW d = base();
    d.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    d.uCallbackMessage = kTrayCallback;
    d.hIcon = icon_;
    copyTip(d.szTip, tooltip_);
    if (!notify(NIM_ADD, &d)) net::Log().Printf("значок в трее не добавился");
  }

  // Menus have no tooltips of their own: "Выйти" gets a tracking tooltip beside it while it is
  // the selected item.
  void makeHint() {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
    ::InitCommonControlsEx(&icc);
    hint_ = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, 0, 0, 0,
                              0, hwnd_, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (!hint_) return;
    hintTool_.cbSize = sizeof hintTool_;
    hintTool_.uFlags = TTF_TRACK | TTF_ABSOLUTE;
    hintTool_.hwnd = hwnd_;
    hintTool_.lpszText = const_cast<wchar_t*>(kQuitHint);
    ::SendMessageW(hint_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&hintTool_));
  }

  void showHint(bool on, HMENU menu, UINT item) {
    if (!hint_) return;
    if (on) {
      RECT r{};
      int pos = -1;
      for (int i = 0, n = ::GetMenuItemCount(menu); i < n; ++i)
        if (::GetMenuItemID(menu, i) == item) pos = i;
      if (pos < 0 || !::GetMenuItemRect(nullptr, menu, static_cast<UINT>(pos), &r)) return;
      ::SendMessageW(hint_, TTM_TRACKPOSITION, 0, MAKELPARAM(r.right + 4, r.top));
    }
    ::SendMessageW(hint_, TTM_TRACKACTIVATE, on ? TRUE : FALSE, reinterpret_cast<LPARAM>(&hintTool_));
  }

  // The poll's thread: the view goes to the window's thread, which owns the icon and the menu.
  void post(const TrayView& v) {
    auto* box = new TrayView(v);
    if (!::PostMessageW(hwnd_, kShowView, 0, reinterpret_cast<LPARAM>(box))) delete box;
  }

  // Main thread.
  void show(const TrayView& v) {
    if (stopped_) return;
    ::ModifyMenuW(menu_, kTrayToggle, MF_BYCOMMAND | MF_STRING, kTrayToggle, win::Widen(v.toggle).c_str());
    if (v.tooltip == tooltip_) return;
    tooltip_ = v.tooltip;
    NOTIFYICONDATAW d = base();
    d.uFlags = NIF_TIP;
    copyTip(d.szTip, tooltip_);
    notify(NIM_MODIFY, &d);
  }

  void openMenu() {
    POINT p{};
    ::GetCursorPos(&p);
    // Without the foreground the menu stays open after a click elsewhere.
    ::SetForegroundWindow(hwnd_);
    ::TrackPopupMenu(menu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, p.x, p.y, 0, hwnd_, nullptr);
    ::PostMessageW(hwnd_, WM_NULL, 0, 0);
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinTray*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return ::DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(hwnd, msg, wp, lp);
  }

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
      // Explorer restarted: its tray is new and empty.
      addIcon();
      return 0;
    }
    switch (msg) {
      case kTrayCallback:
        switch (LOWORD(lp)) {
          case WM_LBUTTONUP:
          case WM_LBUTTONDBLCLK:
            app_.Show();
            break;
          case WM_RBUTTONUP:
          case WM_CONTEXTMENU:
            openMenu();
            break;
          default:
            break;
        }
        return 0;
      case kShowView: {
        std::unique_ptr<TrayView> v(reinterpret_cast<TrayView*>(lp));
        show(*v);
        return 0;
      }
      case WM_MENUSELECT:
        showHint(LOWORD(wp) == kTrayQuit && !(HIWORD(wp) & MF_POPUP) && HIWORD(wp) != 0xFFFF,
                 reinterpret_cast<HMENU>(lp), kTrayQuit);
        return 0;
      case WM_EXITMENULOOP:
        showHint(false, nullptr, 0);
        return 0;
      case WM_COMMAND:
        switch (LOWORD(wp)) {
          case kTrayToggle:
            poll_.Toggle();
            break;
          case kTrayOpen:
            app_.Show();
            break;
          case kTrayQuit:
            app_.Quit();
            break;
          default:
            break;
        }
        return 0;
      default:
        break;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
  }

  App& app_;
  HWND hwnd_ = nullptr;
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  HWND hint_ = nullptr;
  TTTOOLINFOW hintTool_{};
  UINT taskbarCreated_ = 0;
  std::string tooltip_ = "tervik";
  std::atomic<bool> stopped_{false};
  TrayPoll poll_;  // last: it stops before the window it posts to goes
};

}  // namespace

HICON MakePictureIcon() {
  // The picture goes through the one-image ICO form; the system takes its image part.
  PageFile png = TrayPicture();
  if (!png.data) return ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
  std::string ico = IcoFromPng(std::string_view(reinterpret_cast<const char*>(png.data), png.size));
  auto* image = reinterpret_cast<BYTE*>(ico.data() + 22);
  HICON h =
      ::CreateIconFromResourceEx(image, static_cast<DWORD>(ico.size() - 22), TRUE, 0x00030000, 0, 0, LR_DEFAULTCOLOR);
  return h ? h : ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
}

void SetTrayNotify(TrayNotify fn) { gNotify.store(fn); }

Tray* StartTray(App& app, const std::string& socket) {
  auto* t = new WinTray(app, socket);  // lives as long as the process
  t->start();
  return t;
}

}  // namespace tervik::app
