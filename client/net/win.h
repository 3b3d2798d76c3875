// Helpers for the Windows backends (included only from *_windows.cpp files): UTF-8 <-> UTF-16 and
// the text of a Win32 error code.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace tervik::net::win {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// "text (code N)" of a GetLastError / HRESULT-free Win32 code, e.g. for error messages.
std::string ErrorText(DWORD code);
// ErrorText(GetLastError()).
std::string LastErrorText();

// One argument as CommandLineToArgvW and the C runtime read it back: quoted when it has a blank, a
// quote or nothing at all; backslashes doubled only where a quote follows them.
std::wstring QuoteArgument(std::wstring_view arg);
// argv (UTF-8) as one command line for CreateProcessW: the program always quoted (its name is read
// up to the next quote, with no escapes, and no Windows path holds a quote), each argument by
// QuoteArgument. Never through cmd.exe, so nothing else needs escaping.
std::wstring CommandLine(const std::vector<std::string>& argv);

// Owns a HANDLE (INVALID_HANDLE_VALUE and null are both "none").
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace tervik::net::win
