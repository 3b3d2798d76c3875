// Paths, error texts and command-line quoting shared by the Windows backends.
#include "client/service/service_windows.h"

#include <fmt/format.h>

namespace tervik::service::win {

// Slashes are replaced one for one, so the length stays the same: "C:/a//b" becomes "C:\a\\b".
// Doubled separators and relative paths are not normalised.
std::wstring widePath(std::string_view path) {
  std::wstring w = net::win::Widen(path);
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  return w;
}

namespace {

// The codes the service's calls run into, in the user's language whatever the system's is.
const char* knownText(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return "файл не найден";
    case ERROR_PATH_NOT_FOUND:
      return "путь не найден";
    case ERROR_ACCESS_DENIED:
      return "отказано в доступе";
    case ERROR_INVALID_DATA:
      return "данные повреждены";
    case ERROR_SHARING_VIOLATION:
      return "файл занят другой программой";
    // Two codes, one text: the number errorText appends still tells them apart.
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "уже существует";
    case ERROR_INVALID_PARAMETER:
      return "неверный параметр";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
      return "служба не ответила вовремя";
    case ERROR_SERVICE_ALREADY_RUNNING:
      return "служба уже запущена";
    case ERROR_SERVICE_DISABLED:
      return "служба отключена";
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return "служба не установлена";
    case ERROR_SERVICE_NOT_ACTIVE:
      return "служба не запущена";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
      return "процесс запущен не диспетчером служб";
    case ERROR_SERVICE_MARKED_FOR_DELETE:
      return "служба помечена для удаления";
    case ERROR_SERVICE_EXISTS:
      return "служба уже существует";
    case ERROR_DUPLICATE_SERVICE_NAME:
      return "имя службы уже занято";
    case ERROR_NOT_FOUND:
      return "не найдено";
    case ERROR_CANCELLED:
      return "отменено пользователем";
    case ERROR_OBJECT_NOT_FOUND:
      return "объект не найден";
    case ERROR_PROC_NOT_FOUND:
      return "функция не найдена в системной библиотеке";
    default:
      // No text of our own: errorText then asks the system for one.
      return nullptr;
  }
}

}  // namespace

// A known code never reaches the system call: ERROR_ACCESS_DENIED gives "отказано в доступе (код
// 5)".
std::string errorText(DWORD code) {
  if (const char* t = knownText(code)) return fmt::format("{} (код {})", t, code);
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores a block of its own in buf, hence the cast
  // of the pointer's address and the LocalFree below. IGNORE_INSERTS leaves placeholders such as
  // %1 as text, since no arguments are passed for them.
  wchar_t* buf = nullptr;
  DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring msg = n > 0 && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) ::LocalFree(buf);
  // System messages usually end in a full stop and a line break, which would split the text from
  // its code: "Access is denied.\r\n" is cut to "Access is denied".
  while (!msg.empty() && (msg.back() == L'\r' || msg.back() == L'\n' || msg.back() == L' ' || msg.back() == L'.')) {
    msg.pop_back();
  }
  // Empty when the system knows no such code, or when trimming left nothing.
  if (msg.empty()) return fmt::format("ошибка Windows (код {})", code);
  return fmt::format("{} (код {})", net::win::Narrow(msg), code);
}

// The code is passed in, not fetched here: building the text calls Windows again, which may
// overwrite the last error, so callers read GetLastError first.
net::Error sysError(std::string_view what, DWORD code) {
  return net::Error::New(fmt::format("{}: {}", what, errorText(code)));
}

}  // namespace tervik::service::win
