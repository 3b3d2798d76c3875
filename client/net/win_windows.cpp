/*
 * Converts text between UTF-8 and UTF-16 and builds on that: Windows error messages leave through
 * Narrow, and command-line arguments enter through Widen before they are quoted. Both conversions
 * call the API twice, first for the length and then to fill a buffer of exactly that size. They
 * return an empty string for empty input and for a failed conversion alike.
 */
#include "client/net/win.h"

#include <string>

namespace tervik::net::win {

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(size_t(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(size_t(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in buf, hence the cast of
  // its address and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone,
  // since no arguments are passed.
  DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    text = Narrow(std::wstring_view(buf, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
  }
  if (buf) ::LocalFree(buf);
  if (text.empty()) text = "ошибка Windows";
  return text + " (code " + std::to_string(code) + ")";
}

std::string LastErrorText() { return ErrorText(::GetLastError()); }

std::wstring QuoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') {
      // A backslash before a quote gives three: two read back as the backslash, the third escapes
      // the quote.
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  // Undoubled, a trailing backslash would escape the closing quote.
  out.append(slashes * 2, L'\\');  // before the closing quote
  out.push_back(L'"');
  return out;
}

// The program's name is read up to the next quote, with no escapes.
std::wstring CommandLine(const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  std::wstring line = L"\"" + Widen(argv[0]) + L"\"";
  for (size_t i = 1; i < argv.size(); ++i) {
    line.push_back(L' ');
    line += QuoteArgument(Widen(argv[i]));
  }
  return line;
}

}  // namespace tervik::net::win
