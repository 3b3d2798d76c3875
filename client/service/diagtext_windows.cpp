// Placeholder until the Windows side lands: the tail through the C++ library, no version text.
#include <filesystem>
#include <fstream>

#include "client/service/diagtext.h"

namespace tervik::service {

std::string tail(const std::string& path, size_t lines) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return "(нет)\n";
  std::ifstream f(path, std::ios::binary);
  if (!f) return "(нет)\n";
  f.seekg(0, std::ios::end);
  std::streamoff size = f.tellg();
  std::streamoff offset = size > std::streamoff(kTailBytes) ? size - std::streamoff(kTailBytes) : 0;
  f.seekg(offset);
  std::string buf(size_t(size - offset), '\0');
  f.read(buf.data(), std::streamsize(buf.size()));
  buf.resize(size_t(f.gcount()));
  size_t end = buf.size();
  while (end > 0 && buf[end - 1] == '\n') --end;
  size_t start = end, pos = end;
  for (size_t kept = 0; kept < lines && pos > 0; ++kept) {
    size_t nl = buf.rfind('\n', pos - 1);
    if (nl == std::string::npos) {
      start = 0;
      break;
    }
    start = nl + 1;
    pos = nl;
  }
  return buf.substr(start, end - start) + "\n";
}

std::string winVersion() { return releaseVersion(""); }

}  // namespace tervik::service
