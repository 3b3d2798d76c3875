// The C runtime's descriptors over wide paths. Rights come from the folder the file is made in (the
// service's data folder carries its own protected access list).
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include "client/net/files.h"
#include "client/net/win.h"

namespace tervik::net {

int CreatePrivateFile(const std::string& path) {
  std::wstring w = win::Widen(path);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    errno = ELOOP;
    return -1;
  }
  return ::_wopen(w.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int MakePrivateDir(const std::string& path) { return ::_wmkdir(win::Widen(path).c_str()) == 0 ? 0 : errno; }

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    unsigned piece = unsigned(data.size() > (1u << 30) ? (1u << 30) : data.size());
    int n = ::_write(fd, data.data(), piece);
    if (n < 0) return errno;
    data.remove_prefix(size_t(n));
  }
  return 0;
}

int SyncFile(int fd) { return ::_commit(fd) == 0 ? 0 : errno; }

bool RenameReplacing(const std::string& from, const std::string& to) {
  return ::MoveFileExW(win::Widen(from).c_str(), win::Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace tervik::net
