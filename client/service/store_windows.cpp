// Placeholder until the Windows data folder lands: plain files (no access list yet), read with delete
// sharing; sealing with DPAPI in machine scope.
#include <windows.h>
// After windows.h.
#include <dpapi.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "client/net/files.h"
#include "client/net/win.h"
#include "client/service/store.h"

namespace tervik::service {

namespace {

// One shared instance serves as the marker: readFile wraps it and IsNotExist looks for it in the
// chain, so the wording of the outer message does not matter.
const Error& errNotExist() {
  static const Error e = Error::New("файл не существует");
  return e;
}

// The inner mutex guards only the map and is released on return. Entries are never erased, so the
// reference stays valid for the caller to lock afterwards.
std::mutex& fileLock(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(mu);
  auto& m = locks[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Opened with delete sharing: a save (a rename over the file) or a removal from another task must
// not fail because this read has the file open.
Result<std::string> readFile(const std::string& path, size_t cap) {
  // The reparse flag opens a link itself instead of its target, so the attribute check below can
  // see it and refuse it.
  net::win::Handle h(::CreateFileW(net::win::Widen(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) {
    DWORD e = ::GetLastError();
    std::string text = fmt::format("чтение {}: {}", path, net::win::ErrorText(e));
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return Error::WrapText(std::move(text), errNotExist());
    return Error::New(std::move(text));
  }
  // Asked of the open handle, not the path, so the answer is about the very file being read even
  // if the name is replaced meanwhile.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return Error::New(fmt::format("чтение {}: не обычный файл", path));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return Error::New(fmt::format("чтение {}: {}", path, net::win::LastErrorText()));
    }
    if (n == 0) break;
    out.append(buf, n);
    // The cap is held against bytes actually read, so a file that grows during the read is stopped
    // too. Exactly cap bytes pass; memory use goes over by at most one 64 KiB chunk.
    if (out.size() > cap) return Error::New(fmt::format("чтение {}: файл больше {} байт", path, cap));
  }
  return out;
}

}  // namespace

bool IsNotExist(const Error& err) { return err.Is(errNotExist()); }

size_t MaxFileSize(std::string_view name) { return name == "subscription.bin" ? kMaxSecretSize : kMaxFileSize; }

Result<std::string> Store::Read(std::string_view name) const { return readFile(path(name), MaxFileSize(name)); }

Error lock(const std::string&) { return Error(); }

Result<Store> openStore(const std::string& dir, const std::string& keyPath) {
  if (dir.empty()) return Error::New("пустой путь каталога данных");
  Store s;
  s.Dir = dir;
  s.KeyPath = keyPath;
  std::error_code ec;
  // Making the logs folder also makes the data directory above it. Folders that already exist are
  // not an error.
  std::filesystem::create_directories(s.path("logs"), ec);
  if (ec) return Error::New(fmt::format("создание {}: {}", s.path("logs"), ec.message()));
  return s;
}

Error writeAtomic(const std::string& path, std::string_view bytes) {
  // Held until after the rename, because all saves of one path share one temporary name and would
  // otherwise overwrite each other's half-written file.
  std::lock_guard lk(fileLock(path));
  const std::string tmp = path + ".tmp";
  {
    // The inner scope closes the stream before the rename. A failed open also ends at the check
    // after the flush, since writing to a failed stream does nothing and leaves it failed.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    f.flush();
    if (!f) return Error::New(fmt::format("запись {}: не записывается", tmp));
  }
  if (!net::RenameReplacing(tmp, path)) return Error::New(fmt::format("переименование {}: не удалось", tmp));
  return Error();
}

namespace {

// Bound to every sealed file, so a blob made for another purpose does not open.
constexpr std::string_view kEntropy = "tervik-subscription-seal-v1";
// Unsealing needs exactly the same bytes, so changing this text makes every file sealed earlier
// fail to open.
static_assert(kEntropy.size() == 27);

// The blob only borrows the view's memory, which must outlive the call. The cast is needed because
// the structure has no const form; inputs are only read.
DATA_BLOB blobOf(std::string_view s) {
  return DATA_BLOB{DWORD(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

}  // namespace

Result<std::string> protect(std::string_view plain, const std::string&) {
  // The key path is ignored, since the system keeps the key for the machine scope. With prompts
  // forbidden, a call that would need one fails instead of waiting.
  DATA_BLOB in = blobOf(plain), entropy = blobOf(kEntropy), out{};
  if (!::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr,
                          CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return Error::New(fmt::format("шифрование: ошибка {}", ::GetLastError()));
  }
  std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return sealed;
}

Result<std::string> unprotect(std::string_view blob, const std::string&) {
  DATA_BLOB in = blobOf(blob), entropy = blobOf(kEntropy), out{};
  if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return Error::New(fmt::format("расшифровка: ошибка {}", ::GetLastError()));
  }
  // The system's buffer holds the plain text, so after the copy it is wiped before being freed.
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return plain;
}

}  // namespace tervik::service
