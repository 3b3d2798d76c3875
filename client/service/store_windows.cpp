// The data directory on Windows: under ProgramData with a protected access list of LocalSystem and
// Administrators, write-through replacement of files, and sealing with the system's data protection in
// machine scope.
#include <windows.h>

#include <aclapi.h>
#include <dpapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>

#include <fmt/format.h>

#include "client/net/sync.h"
#include "client/service/service_windows.h"
#include "client/service/store.h"

namespace tervik::service {
namespace {

using win::errorText;
using win::widePath;

// FOLDERID_ProgramData, spelled out so the program needs no GUID library for it.
constexpr GUID kProgramData = {0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};

// Owner and group LocalSystem; full access for LocalSystem and Administrators, inherited by every
// folder and file inside; nothing from the parent (P).
constexpr const wchar_t* kDirSDDL = L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// The same access list for folders as they are made, so no one else can slip a file in before lock
// puts the owner right. It names no owner: only a backup-privileged caller may give one away.
constexpr const wchar_t* kNewDirSDDL = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Bound to every sealed file, so a blob made for another purpose in machine scope does not open.
constexpr std::string_view kEntropy = "tervik-subscription-seal-v1";
static_assert(kEntropy.size() == 27);

// One shared instance serves as the marker: readFile wraps it and IsNotExist looks for it in the
// chain, so the wording of the outer message does not matter.
const Error& errNotExist() {
  static const Error e = Error::New("файл не существует");
  return e;
}

Error fileError(std::string_view what, const std::string& path, DWORD code) {
  std::string text = fmt::format("{} {}: {}", what, path, errorText(code));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return Error::WrapText(std::move(text), errNotExist());
  }
  return Error::New(std::move(text));
}

// Closes a file handle on every path.
struct File {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit File(HANDLE v) : h(v) {}
  ~File() { close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  void close() {
    if (valid()) ::CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
};

// A descriptor made from SDDL text, freed on every path.
struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = 0;
  explicit Descriptor(const wchar_t* sddl) {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
      err = ::GetLastError();
      sd = nullptr;
    }
  }
  ~Descriptor() {
    if (sd) ::LocalFree(sd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

bool isDirectory(const std::wstring& path) {
  DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

Error tooLarge(const std::string& path, size_t cap) {
  return Error::New(fmt::format("чтение {}: файл больше {} байт", path, cap));
}

// Reads a stored file whole: never through a link or junction (the reparse point itself is opened
// and refused), only a file on disk (a device or pipe is not read), at most cap bytes.
Result<std::string> readFile(const std::string& path, size_t cap) {
  const std::wstring w = widePath(path);
  File f(::CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!f.valid()) {
    DWORD e = ::GetLastError();
    if (e == ERROR_ACCESS_DENIED && isDirectory(w)) return Error::New(fmt::format("чтение {}: не обычный файл", path));
    return fileError("чтение", path, e);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(f.h, &info)) return fileError("чтение", path, ::GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Error::New(fmt::format("чтение {}: символическая ссылка вместо файла", path));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || ::GetFileType(f.h) != FILE_TYPE_DISK) {
    return Error::New(fmt::format("чтение {}: не обычный файл", path));
  }
  const uint64_t size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > cap) return tooLarge(path, cap);
  std::string out;
  out.reserve(size_t(size));
  char buf[16384];
  for (;;) {
    DWORD want = DWORD(std::min(sizeof buf, cap + 1 - out.size()));
    DWORD got = 0;
    if (!::ReadFile(f.h, buf, want, &got, nullptr)) return fileError("чтение", path, ::GetLastError());
    if (got == 0) return out;
    out.append(buf, got);
    // The file grew since it was measured.
    if (out.size() > cap) return tooLarge(path, cap);
  }
}

// 0 or the error code of the failed write.
DWORD writeFull(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    DWORD chunk = DWORD(std::min<size_t>(data.size(), size_t(1) << 20));
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return ::GetLastError();
    data.remove_prefix(n);
  }
  return 0;
}

// The folder part of a path, or "" for a drive root or a bare name.
std::wstring parentOf(const std::wstring& path) {
  std::wstring p = path;
  while (!p.empty() && p.back() == L'\\') p.pop_back();
  auto slash = p.rfind(L'\\');
  if (slash == std::wstring::npos) return L"";
  std::wstring parent = p.substr(0, slash);
  // "C:" alone is the drive's current folder, not its root.
  if (parent.size() == 2 && parent[1] == L':') parent += L'\\';
  return parent;
}

// Creates dir and its missing parents with the service's access list; existing ones are left as
// they are (lock sees to the data directory itself).
Error makeDirs(const std::wstring& dir, const std::string& shown) {
  if (dir.empty()) return Error::New("пустой путь каталога");
  DWORD a = ::GetFileAttributesW(dir.c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return Error();
    return Error::New(fmt::format("{} существует и не является каталогом", shown));
  }
  std::wstring parent = parentOf(dir);
  if (!parent.empty() && parent != dir) {
    if (Error e = makeDirs(parent, net::win::Narrow(parent)); !e.ok()) return e;
  }
  Descriptor d(kNewDirSDDL);
  if (!d.sd) return fileError("создание каталога", shown, d.err);
  SECURITY_ATTRIBUTES sa{sizeof sa, d.sd, FALSE};
  if (!::CreateDirectoryW(dir.c_str(), &sa)) {
    DWORD e = ::GetLastError();
    if (e != ERROR_ALREADY_EXISTS) return fileError("создание каталога", shown, e);
  }
  return Error();
}

// One lock per file path, held around each atomic write; never freed (a handful of files).
net::Mutex& fileLock(const std::string& path) {
  static net::KeyedMutex locks;
  return locks.of(path);
}

DATA_BLOB blobOf(std::string_view s) {
  // The call wants a buffer even for no bytes.
  static BYTE none = 0;
  if (s.empty()) return DATA_BLOB{0, &none};
  return DATA_BLOB{DWORD(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

// Copies what a data-protection call returned and gives its buffer back, wiping it first when it
// held the plain text.
std::string takeBlob(DATA_BLOB& out, bool secret) {
  std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
  if (secret) ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  out.pbData = nullptr;
  return s;
}

}  // namespace

bool IsNotExist(const Error& err) { return err.Is(errNotExist()); }

size_t MaxFileSize(std::string_view name) { return name == "subscription.bin" ? kMaxSecretSize : kMaxFileSize; }

std::string DataDir() {
  PWSTR p = nullptr;
  if (FAILED(::SHGetKnownFolderPath(kProgramData, 0, nullptr, &p))) {
    if (p) ::CoTaskMemFree(p);
    return "";
  }
  std::string dir = net::win::Narrow(p);
  ::CoTaskMemFree(p);
  if (dir.empty()) return "";
  if (dir.back() != '\\') dir += '\\';
  return dir + "tervik";
}

Result<std::string> Store::Read(std::string_view name) const { return readFile(path(name), MaxFileSize(name)); }

Error protectDir(const std::string& dir) {
  Descriptor d(kDirSDDL);
  if (!d.sd) return fileError("права каталога", dir, d.err);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(d.sd, &present, &dacl, &defaulted) || !present || !dacl) {
    return fileError("права каталога", dir, ERROR_OBJECT_NOT_FOUND);
  }
  PSID owner = nullptr;
  if (!::GetSecurityDescriptorOwner(d.sd, &owner, &defaulted)) owner = nullptr;
  std::wstring w = widePath(dir);
  DWORD rc = ERROR_INVALID_OWNER;
  if (owner) {
    rc = ::SetNamedSecurityInfoW(
        w.data(), SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner, nullptr,
        dacl, nullptr);
  }
  // Only LocalSystem itself (or a caller allowed to restore files) may make it the owner; an
  // administrator running "debug" still gets the access list.
  if (rc != ERROR_SUCCESS) {
    rc = ::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 dacl, nullptr);
  }
  if (rc != ERROR_SUCCESS) return fileError("права каталога", dir, rc);
  return Error();
}

Result<Store> openStore(const std::string& dir, const std::string& keyPath) {
  if (dir.empty()) {
    PWSTR p = nullptr;
    HRESULT hr = ::SHGetKnownFolderPath(kProgramData, 0, nullptr, &p);
    if (p) ::CoTaskMemFree(p);
    if (FAILED(hr)) {
      if (HRESULT_FACILITY(hr) == FACILITY_WIN32) {
        return Error::New("папка ProgramData не найдена: " + errorText(DWORD(HRESULT_CODE(hr))));
      }
      return Error::New(fmt::format("папка ProgramData не найдена: HRESULT 0x{:08X}", uint32_t(hr)));
    }
    return Error::New("пустой путь каталога данных");
  }
  Store s;
  s.Dir = dir;
  s.KeyPath = keyPath;
  if (Error e = makeDirs(widePath(s.path("logs")), s.path("logs")); !e.ok()) return e;
  if (Error e = protectDir(dir); !e.ok()) return e;
  return s;
}

Error writeAtomic(const std::string& path, std::string_view bytes, Flush flush) {
  net::MutexLock lk(fileLock(path));
  const std::string tmp = path + ".tmp";
  const std::wstring wtmp = widePath(tmp);
  // Whatever is at the temporary name goes first (a link is removed, never written through); a file
  // another program holds open fails the save here, with the old file untouched.
  if (!::DeleteFileW(wtmp.c_str())) {
    DWORD e = ::GetLastError();
    if (e != ERROR_FILE_NOT_FOUND) {
      if (isDirectory(wtmp)) return Error::New(fmt::format("запись {}: не обычный файл", tmp));
      return fileError("запись", tmp, e);
    }
  }
  {
    File f(::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.valid()) return fileError("запись", tmp, ::GetLastError());
    DWORD e = writeFull(f.h, bytes);
    // Flushed before the replacement, so a power cut leaves the old file or the new one.
    if (e == 0 && flush != Flush::none && !::FlushFileBuffers(f.h)) e = ::GetLastError();
    f.close();
    if (e != 0) {
      ::DeleteFileW(wtmp.c_str());
      return fileError("запись", tmp, e);
    }
  }
  const DWORD how = MOVEFILE_REPLACE_EXISTING | (flush == Flush::disk ? MOVEFILE_WRITE_THROUGH : 0);
  if (!::MoveFileExW(wtmp.c_str(), widePath(path).c_str(), how)) {
    DWORD e = ::GetLastError();
    ::DeleteFileW(wtmp.c_str());
    return fileError("переименование", tmp, e);
  }
  return Error();
}

Result<std::string> protect(std::string_view plain, const std::string& /*keyPath*/) {
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB entropy = blobOf(kEntropy);
  DATA_BLOB out{0, nullptr};
  if (!::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr,
                          CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return Error::New("шифрование подписки не удалось: " + errorText(::GetLastError()));
  }
  return takeBlob(out, false);
}

Result<std::string> unprotect(std::string_view blob, const std::string& /*keyPath*/) {
  DATA_BLOB in = blobOf(blob);
  DATA_BLOB entropy = blobOf(kEntropy);
  DATA_BLOB out{0, nullptr};
  if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return Error::New("подписка не расшифровывается: она записана на другом компьютере или повреждена (" +
                      errorText(::GetLastError()) + ")");
  }
  return takeBlob(out, true);
}

}  // namespace tervik::service
