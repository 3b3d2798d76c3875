// Finding and starting the installed WebView2 runtime without Microsoft's loader library.
#pragma once

#include <windows.h>

#include <string>

#include "app/webview2_windows.h"

namespace tervik::app {

// The Evergreen runtime's client registration, whose value "EBWebView" names the runtime's folder.
inline constexpr const wchar_t* kRuntimeClientKey =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Where a user without a runtime gets one.
inline constexpr const char* kRuntimeDownload = "https://developer.microsoft.com/microsoft-edge/webview2/";

struct Runtime {
  std::wstring library;  // ...\EBWebView\x64\EmbeddedBrowserWebView.dll
  std::wstring version;  // the folder's version name, "" when it has none
};

// The first registered runtime whose library exists: HKLM, its 32-bit view, then HKCU. Empty
// library when there is none.
Runtime FindRuntime();

// Loads the runtime's library and asks it for an environment; done is called on this thread's
// message loop. An error HRESULT when the library or its entry point is missing.
HRESULT CreateEnvironment(const Runtime& rt, const std::wstring& userDataFolder,
                          wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

}  // namespace tervik::app
