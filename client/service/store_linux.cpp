// The data directory on Linux: rights by owner and mode, atomic writes with fsync, and sealing with a
// machine key that lives outside the directory.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "client/net/fd.h"
#include "client/net/files.h"
#include "client/net/log.h"
#include "client/net/sync.h"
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

// Why a file at path is refused as a stored file, or "" when it is a regular file. A link is never
// followed, and a pipe or device is never read: a planted /dev/zero or FIFO must not fill memory or
// hang the start.
Error notRegular(const std::string& path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return Error();
  return Error::New(fmt::format("чтение {}: не обычный файл", path));
}

// Opens path for reading without following a link at its last component and without waiting on a
// pipe; fills st.
Result<net::Fd> openRegular(const std::string& path, struct stat& st) {
  net::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!f.valid()) {
    int e = errno;
    if (e == ELOOP) return Error::New(fmt::format("чтение {}: символическая ссылка вместо файла", path));
    return sysError("чтение", path, e);
  }
  if (::fstat(f.get(), &st) != 0) return sysError("чтение", path, errno);
  if (Error e = notRegular(path, st); !e.ok()) return e;
  return f;
}

Error tooLarge(const std::string& path, size_t cap) {
  return Error::New(fmt::format("чтение {}: файл больше {} байт", path, cap));
}

// Reads from an open file up to cap bytes; a file that turns out longer is refused whole.
Result<std::string> readAll(int fd, const std::string& path, size_t cap, size_t hint) {
  std::string out;
  out.reserve(std::min(hint, cap));
  char buf[16384];
  for (;;) {
    size_t want = std::min(sizeof buf, cap + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("чтение", path, errno);
    }
    if (n == 0) return out;
    out.append(buf, size_t(n));
    if (out.size() > cap) return tooLarge(path, cap);
  }
}

Result<std::string> readFile(const std::string& path, size_t cap) {
  struct stat st {};
  auto f = openRegular(path, st);
  if (!f) return f.error();
  if (st.st_size < 0 || uint64_t(st.st_size) > cap) return tooLarge(path, cap);
  return readAll(f->get(), path, cap, size_t(st.st_size));
}

// Creates path anew for writing, mode 0600. Whatever is at path is unlinked first (a stale temporary
// file, or a link someone placed there) and the new file is made with O_EXCL, so no link is ever
// followed and a leftover can never block later saves.
Result<net::Fd> createFresh(const std::string& path, std::string_view what) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError(what, path, errno);
  net::Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!f.valid()) return sysError(what, path, errno);
  // The umask may have taken bits from 0600; put them back so the owner can rewrite it later.
  if (::fchmod(f.get(), 0600) != 0) return sysError(what, path, errno);
  return f;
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
net::Mutex& fileLock(const std::string& path) {
  static net::KeyedMutex locks;
  return locks.of(path);
}

net::Mutex& keyLock() {
  static net::Mutex mu;
  return mu;
}

// What reading the machine key found.
struct KeyFile {
  std::string key;  // set when the key is sound
  Error damaged;    // set when a file is there but cannot be a key (wrong size, a link, not a file)
  Error err;        // any other failure, or ENOENT
};

// Reads the key: a regular file of exactly kKeySize bytes. Rights that let anyone but the owner read
// it, or an owner other than root when running as root, are put back and noted in the log; the key is
// still used (it is the only one that opens what was sealed).
KeyFile readKey(const std::string& keyPath) {
  KeyFile k;
  net::Fd f(::open(keyPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!f.valid()) {
    int e = errno;
    if (e == ELOOP) k.damaged = Error::New("символическая ссылка вместо файла");
    else k.err = sysError("чтение", keyPath, e);
    return k;
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) {
    k.err = sysError("чтение", keyPath, errno);
    return k;
  }
  if (!S_ISREG(st.st_mode)) {
    k.damaged = Error::New("не обычный файл");
    return k;
  }
  if (st.st_size != off_t(kKeySize)) {
    k.damaged = Error::New(fmt::format("размер {} байт вместо {}", st.st_size, kKeySize));
    return k;
  }
  const bool root = ::geteuid() == 0;
  if ((st.st_mode & 07777 & ~mode_t(0600)) != 0 || (root && (st.st_uid != 0 || st.st_gid != 0))) {
    if ((root && ::fchown(f.get(), 0, 0) != 0) || ::fchmod(f.get(), 0600) != 0) {
      k.err = sysError("права ключа", keyPath, errno);
      return k;
    }
    net::Log().Printf("машинный ключ {}: права были {:04o}, возвращены 0600", keyPath, st.st_mode & 07777);
  }
  auto bytes = readAll(f.get(), keyPath, kKeySize, kKeySize);
  if (!bytes) {
    k.err = bytes.error();
  } else if (bytes->size() != kKeySize) {
    k.damaged = Error::New(fmt::format("размер {} байт вместо {}", bytes->size(), kKeySize));
  } else {
    k.key = std::move(*bytes);
  }
  return k;
}

Error damagedKey(const std::string& keyPath, const Error& why) {
  return Error::New(fmt::format("машинный ключ {} повреждён: {}", keyPath, why.text()));
}

// Reads the machine key; when create is set, a missing or damaged key is replaced by a new one (0600,
// in a 0700 directory). Only sealing makes a key: a file that cannot be opened gains nothing from a
// fresh one. A damaged key opens nothing anyway, so what it sealed is lost either way; keeping it would
// block every later save. A new key is written under a private name and moved into place, so a reader
// never sees half a key; a missing one is linked (two starts at once then agree on one key).
Result<std::string> machineKey(const std::string& keyPath, bool create) {
  net::MutexLock lk(keyLock());
  KeyFile have = readKey(keyPath);
  if (!have.key.empty()) return std::move(have.key);
  if (!have.damaged.ok() && !create) return damagedKey(keyPath, have.damaged);
  if (!have.err.ok() && (!create || !IsNotExist(have.err))) return have.err;

  if (Error e = makeDirs(dirOf(keyPath), 0700); !e.ok()) return Error::Wrap("машинный ключ", e);
  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), int(key.size())) != 1) {
    return Error::New("машинный ключ: нет случайных чисел");
  }
  std::string tmp = fmt::format("{}.{}.new", keyPath, ::getpid());
  {
    auto f = createFresh(tmp, "создание ключа");
    if (!f) return f.error();
    int e = net::WriteAll(f->get(), key);
    if (e == 0 && ::fsync(f->get()) != 0) e = errno;
    if (e != 0) {
      ::unlink(tmp.c_str());
      return sysError("создание ключа", tmp, e);
    }
  }
  if (!have.damaged.ok()) {
    if (::rename(tmp.c_str(), keyPath.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return sysError("замена ключа", keyPath, e);
    }
    net::Log().Printf(
        "машинный ключ {} повреждён ({}) и заменён новым; записанная старым ключом подписка "
        "не читается",
        keyPath, have.damaged.text());
  } else {
    int linked = ::link(tmp.c_str(), keyPath.c_str()) == 0 ? 0 : errno;
    ::unlink(tmp.c_str());
    if (linked == EEXIST) {
      // Another process made it first: use that one.
      KeyFile theirs = readKey(keyPath);
      if (!theirs.damaged.ok()) return damagedKey(keyPath, theirs.damaged);
      if (!theirs.err.ok()) return theirs.err;
      return std::move(theirs.key);
    }
    if (linked != 0) return sysError("создание ключа", keyPath, linked);
  }
  net::Fd d(::open(dirOf(keyPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) ::fsync(d.get());
  return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

bool IsNotExist(const Error& err) { return err.Is(errNotExist()); }

std::string DataDir() { return kDataDir; }

size_t MaxFileSize(std::string_view name) { return name == "subscription.bin" ? kMaxSecretSize : kMaxFileSize; }

Result<std::string> Store::Read(std::string_view name) const { return readFile(path(name), MaxFileSize(name)); }

Error protectDir(const std::string& dir) {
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
  if (Error e = protectDir(dir); !e.ok()) return e;
  return s;
}

Error writeAtomic(const std::string& path, std::string_view bytes, Flush flush) {
  net::MutexLock lk(fileLock(path));
  const std::string tmp = path + ".tmp";
  {
    auto f = createFresh(tmp, "запись");
    if (!f) return f.error();
    int e = net::WriteAll(f->get(), bytes);
    if (e == 0 && flush != Flush::none && ::fsync(f->get()) != 0) e = errno;
    if (e != 0) return sysError("запись", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return sysError("переименование", tmp, errno);
  if (flush != Flush::disk) return Error();
  net::Fd d(::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) ::fsync(d.get());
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
  bool ok = c &&
            EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                               o) == 1 &&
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
  bool ok = c &&
            EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                               b) == 1 &&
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
