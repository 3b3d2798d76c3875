// Log files opened with delete sharing, so the file can be renamed for rotation while it is open.
#include <fcntl.h>
#include <io.h>

#include <string>

#include "client/net/log.h"
#include "client/net/logfile.h"
#include "client/net/win.h"

namespace tervik::net {

Result<Fd> OpenLogFile(const std::string& path) {
  // Never through a link or junction: the reparse point itself is opened and then refused.
  win::Handle h(::CreateFileW(win::Widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return Error::New("open " + path + ": " + win::LastErrorText());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return Error::New("open " + path + ": " + win::LastErrorText());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return Error::New("open " + path + ": символическая ссылка вместо файла");
  if (::GetFileType(h.get()) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return Error::New("open " + path + ": не обычный файл");
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_APPEND | _O_BINARY);
  if (fd < 0) return Error::New("open " + path + ": _open_osfhandle failed");
  h.release();  // the descriptor owns it now
  return Fd(fd);
}

void CloseFd(int fd) { ::_close(fd); }

uint64_t FileSize(int fd) {
  LARGE_INTEGER size{};
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || !::GetFileSizeEx(h, &size)) return 0;
  return uint64_t(size.QuadPart);
}

int64_t WriteSome(int fd, const char* p, size_t n) {
  return ::_write(fd, p, unsigned(n > 0x40000000 ? 0x40000000 : n));
}

}  // namespace tervik::net
