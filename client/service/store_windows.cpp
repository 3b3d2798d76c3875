// Placeholder until the Windows data folder lands: plain files through the C++ library (no access
// list yet); sealing with DPAPI in machine scope.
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
#include "client/service/store.h"

namespace tervik::service {

namespace {

const Error& errNotExist() {
  static const Error e = Error::New("файл не существует");
  return e;
}

std::mutex& fileLock(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(mu);
  auto& m = locks[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

Result<std::string> readFile(const std::string& path, size_t cap) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st)) {
    return Error::WrapText(fmt::format("чтение {}: файл не существует", path), errNotExist());
  }
  if (!std::filesystem::is_regular_file(st)) return Error::New(fmt::format("чтение {}: не обычный файл", path));
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error::New(fmt::format("чтение {}: не открывается", path));
  std::string out;
  char buf[65536];
  while (f) {
    f.read(buf, sizeof buf);
    out.append(buf, size_t(f.gcount()));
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
  std::filesystem::create_directories(s.path("logs"), ec);
  if (ec) return Error::New(fmt::format("создание {}: {}", s.path("logs"), ec.message()));
  return s;
}

Error writeAtomic(const std::string& path, std::string_view bytes) {
  std::lock_guard lk(fileLock(path));
  const std::string tmp = path + ".tmp";
  {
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
static_assert(kEntropy.size() == 27);

DATA_BLOB blobOf(std::string_view s) {
  return DATA_BLOB{DWORD(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

}  // namespace

Result<std::string> protect(std::string_view plain, const std::string&) {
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
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return plain;
}

}  // namespace tervik::service
