// The data directory on Linux: rights by owner and mode, atomic writes with fsync, and sealing with a
// machine key that lives outside the directory.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "client/service/store.h"

namespace tervik::service {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Bound to every sealed file, so a blob made for another purpose with the same key does not open.
constexpr std::string_view kEntropy = "tervik-subscription-seal-v1";
static_assert(kEntropy.size() == 27);

const Error& errNotExist() {
  static const Error e = Error::New("файл не существует");
  return e;
}

Error sysError(std::string_view what, const std::string& path, int e) {
  std::string text = fmt::format("{} {}: {}", what, path, std::strerror(e));
  if (e == ENOENT) return Error::WrapText(std::move(text), errNotExist());
  return Error::New(std::move(text));
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int writeFull(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(size_t(n));
  }
  return 0;
}

Result<std::string> readFile(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return sysError("чтение", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("чтение", path, errno);
    }
    if (n == 0) return out;
    out.append(buf, size_t(n));
  }
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates dir and its missing parents with the given mode; existing ones are left as they are.
Error makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Error::New("пустой путь каталога");
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::New(fmt::format("{} существует и не является каталогом", dir));
  }
  std::string parent = dirOf(dir);
  if (parent != dir) {
    if (Error e = makeDirs(parent, mode); !e.ok()) return e;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return sysError("создание каталога", dir, errno);
  return Error();
}

// One lock per file path, held around each atomic write; never freed (a handful of files).
std::mutex& fileLock(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(mu);
  auto& m = locks[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::mutex& keyLock() {
  static std::mutex mu;
  return mu;
}

// Reads the machine key; when create is set, a missing key is made (0600, in a 0700 directory). Only
// sealing creates one: a file that cannot be opened gains nothing from a fresh key. A new key is written
// under a private name and linked into place, so two starts at once agree on one key and a reader
// never sees half a key.
Result<std::string> machineKey(const std::string& keyPath, bool create) {
  std::lock_guard lk(keyLock());
  auto have = readFile(keyPath);
  if (have) {
    if (have->size() != kKeySize) return Error::New(fmt::format("машинный ключ {} повреждён", keyPath));
    return have;
  }
  if (!create || !IsNotExist(have.error())) return have.error();

  if (Error e = makeDirs(dirOf(keyPath), 0700); !e.ok()) return Error::Wrap("машинный ключ", e);
  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), int(key.size())) != 1) {
    return Error::New("машинный ключ: нет случайных чисел");
  }
  std::string tmp = fmt::format("{}.{}.new", keyPath, ::getpid());
  {
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (f.fd < 0) return sysError("создание ключа", tmp, errno);
    int e = ::fchmod(f.fd, 0600) != 0 ? errno : writeFull(f.fd, key);
    if (e == 0 && ::fsync(f.fd) != 0) e = errno;
    if (e != 0) {
      ::unlink(tmp.c_str());
      return sysError("создание ключа", tmp, e);
    }
  }
  int linked = ::link(tmp.c_str(), keyPath.c_str()) == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (linked == EEXIST) {
    // Another process made it first: use that one.
    auto theirs = readFile(keyPath);
    if (theirs && theirs->size() != kKeySize) return Error::New(fmt::format("машинный ключ {} повреждён", keyPath));
    return theirs;
  }
  if (linked != 0) return sysError("создание ключа", keyPath, linked);
  Fd d(::open(dirOf(keyPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) ::fsync(d.fd);
  return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

bool IsNotExist(const Error& err) { return err.Is(errNotExist()); }

Result<std::string> Store::Read(std::string_view name) const { return readFile(path(name)); }

Error lock(const std::string& dir) {
  // Only root can hand the directory to root; a test running as a user keeps its own ownership.
  if (::geteuid() == 0 && ::chown(dir.c_str(), 0, 0) != 0) return sysError("смена владельца", dir, errno);
  if (::chmod(dir.c_str(), 0700) != 0) return sysError("права каталога", dir, errno);
  return Error();
}

Result<Store> openStore(const std::string& dir, const std::string& keyPath) {
  if (dir.empty()) return Error::New("пустой путь каталога данных");
  Store s;
  s.Dir = dir;
  s.KeyPath = keyPath;
  if (Error e = makeDirs(s.path("logs"), 0700); !e.ok()) return e;
  if (Error e = lock(dir); !e.ok()) return e;
  return s;
}

Error writeAtomic(const std::string& path, std::string_view bytes) {
  std::lock_guard lk(fileLock(path));
  const std::string tmp = path + ".tmp";
  {
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (f.fd < 0) return sysError("запись", tmp, errno);
    // An older temporary file may carry wider rights than a new one would get.
    int e = ::fchmod(f.fd, 0600) != 0 ? errno : writeFull(f.fd, bytes);
    // Flushed before the rename, so a power cut leaves the old file or the new one, never an empty one.
    if (e == 0 && ::fsync(f.fd) != 0) e = errno;
    if (e != 0) return sysError("запись", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return sysError("переименование", tmp, errno);
  Fd d(::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) ::fsync(d.fd);
  return Error();
}

Result<std::string> protect(std::string_view plain, const std::string& keyPath) {
  auto key = machineKey(keyPath, true);
  if (!key) return Error::Wrap("шифрование подписки", key.error());
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(o, int(kNonceSize)) != 1) return Error::New("шифрование подписки: нет случайных чисел");
  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, m = 0;
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr,
                                    reinterpret_cast<const unsigned char*>(key->data()), o) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kEntropy.data()),
                              int(kEntropy.size())) == 1 &&
            EVP_EncryptUpdate(c.get(), o + kNonceSize, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                              int(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), o + kNonceSize + n, &m) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), o + kNonceSize + plain.size()) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) return Error::New("шифрование подписки не удалось");
  return out;
}

Result<std::string> unprotect(std::string_view blob, const std::string& keyPath) {
  if (blob.size() < kNonceSize + kTagSize) return Error::New("подписка не расшифровывается: файл повреждён");
  auto key = machineKey(keyPath, false);
  if (!key) return Error::Wrap("подписка не расшифровывается", key.error());
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  const size_t len = blob.size() - kNonceSize - kTagSize;
  std::string out(len, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string tag(blob.substr(kNonceSize + len));
  int n = 0, m = 0;
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr,
                                    reinterpret_cast<const unsigned char*>(key->data()), b) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kEntropy.data()),
                              int(kEntropy.size())) == 1 &&
            EVP_DecryptUpdate(c.get(), o, &n, b + kNonceSize, int(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.get(), o + n, &m) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return Error::New("подписка не расшифровывается: она записана с другим ключом или повреждена");
  }
  return out;
}

}  // namespace tervik::service
