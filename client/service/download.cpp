#include "client/service/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "client/net/fd.h"

namespace tervik::service {

namespace {

net::Error fileError(const std::string& path, int err) {
  return net::Error::New(fmt::format("установщик не записывается: {}: {}", path, std::strerror(err)));
}

int writeAll(int fd, std::string_view data) {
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

}  // namespace

net::Result<Downloaded> DownloadToFile(const net::Client& client, const net::Context& ctx, const std::string& url,
                                       const std::string& path, size_t cap, core::Sha256* sum) {
  net::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fileError(path, errno);
  Downloaded got;
  int werr = 0;
  net::BodySink sink = [&](std::string_view piece) {
    size_t room = cap - got.bytes;
    bool more = piece.size() <= room;
    if (!more) piece = piece.substr(0, room);
    if (int e = writeAll(fd.get(), piece); e != 0) {
      werr = e;
      return false;
    }
    if (sum) sum->Update(piece);
    got.bytes += piece.size();
    return more;
  };
  net::Request req;
  req.url = url;
  auto resp = client.Stream(ctx, req, sink);
  if (werr != 0) return fileError(path, werr);
  if (!resp.ok()) return resp.error();
  got.status = resp->status;
  return got;
}

}  // namespace tervik::service
