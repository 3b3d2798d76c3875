#include "app/webview2_loader_windows.h"

#include <atomic>
#include <cstring>
#include <cwctype>

namespace tervik::app {

namespace {

// Older runtimes than this are refused by the runtime itself; asked for when the folder names none.
constexpr const wchar_t* kMinimumVersion = L"86.0.616.0";

std::wstring readFolder(HKEY root, DWORD view) {
  wchar_t buf[MAX_PATH * 2];
  DWORD size = sizeof buf;
  LSTATUS rc = ::RegGetValueW(root, kRuntimeClientKey, L"EBWebView", RRF_RT_REG_SZ | view, nullptr, buf, &size);
  if (rc != ERROR_SUCCESS || size < sizeof(wchar_t)) return L"";
  return std::wstring(buf, size / sizeof(wchar_t) - 1);
}

bool isVersion(const std::wstring& s) {
  if (s.empty()) return false;
  int dots = 0;
  for (wchar_t c : s) {
    if (c == L'.') ++dots;
    else if (!std::iswdigit(c)) return false;
  }
  return dots == 3;
}

// The options object the runtime asks for at creation: only the version it must be compatible with
// is set; the rest keeps the runtime's defaults.
class Options final : public wv2::ComObject<wv2::ICoreWebView2EnvironmentOptions> {
 public:
  explicit Options(std::wstring version) : ComObject({wv2::IID_EnvironmentOptions}), version_(std::move(version)) {}
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* v) override { return copy(L"", v); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* v) override { return copy(L"", v); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* v) override { return copy(version_, v); }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* v) override {
    *v = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

 private:
  static HRESULT copy(const std::wstring& s, LPWSTR* out) {
    size_t bytes = (s.size() + 1) * sizeof(wchar_t);
    auto* p = static_cast<wchar_t*>(::CoTaskMemAlloc(bytes));
    if (!p) return E_OUTOFMEMORY;
    std::memcpy(p, s.c_str(), bytes);
    *out = p;
    return S_OK;
  }
  std::wstring version_;
};

}  // namespace

Runtime FindRuntime() {
  struct Place {
    HKEY root;
    DWORD view;
  };
  const Place places[] = {
      {HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6464KEY}, {HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6432KEY}, {HKEY_CURRENT_USER, 0}};
  for (const auto& p : places) {
    std::wstring folder = readFolder(p.root, p.view);
    if (folder.empty()) continue;
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    std::wstring lib = folder + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
    if (::GetFileAttributesW(lib.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    std::wstring name = folder.substr(folder.find_last_of(L"\\/") + 1);
    return {lib, isVersion(name) ? name : L""};
  }
  return {};
}

// The runtime library's creation export is not documented: its shape (a flag, the runtime kind, the
// user-data folder, the options, the completion handler) is what the open reimplementations of the
// loader found by taking Microsoft's apart. Everything that depends on it is in this one function.
HRESULT CreateEnvironment(const Runtime& rt, const std::wstring& userDataFolder,
                          wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  if (rt.library.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  HMODULE lib = ::LoadLibraryExW(rt.library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!lib) return HRESULT_FROM_WIN32(::GetLastError());
  auto create = reinterpret_cast<wv2::CreateEnvironmentInternal>(
      reinterpret_cast<void*>(::GetProcAddress(lib, wv2::kCreateEnvironmentExport)));
  if (!create) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  auto* opts = new Options(rt.version.empty() ? kMinimumVersion : rt.version);
  // Runtime kind 0: the installed (Evergreen) runtime. The library stays loaded for the process.
  HRESULT hr = create(true, 0, userDataFolder.empty() ? nullptr : userDataFolder.c_str(), opts, done);
  opts->Release();
  return hr;
}

}  // namespace tervik::app
