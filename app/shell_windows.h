// The Windows shell's seams for tests: what Shell_NotifyIconW is asked, where links go, and the
// tray's window.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <string>

namespace tervik::app {

// The tray's hidden window class; its menu commands are these WM_COMMAND ids.
inline constexpr const wchar_t* kTrayWindowClass = L"tervik-tray";
enum TrayCommand : UINT { kTrayToggle = 1, kTrayOpen = 2, kTrayQuit = 3 };
// The icon's callback message to the tray window (lParam: the mouse message).
inline constexpr UINT kTrayCallback = WM_APP + 10;

// Replaces Shell_NotifyIconW for the tray (null restores it). Set before the shell starts.
using TrayNotify = BOOL (*)(DWORD message, PNOTIFYICONDATAW data);
void SetTrayNotify(TrayNotify fn);

// The built-in picture as an icon (the system's default one if it cannot be read).
HICON MakePictureIcon();

// Replaces the shell's "open" of an http(s) address in the browser (null restores it).
using UrlOpener = void (*)(const wchar_t* url);
void SetUrlOpener(UrlOpener fn);

}  // namespace tervik::app
