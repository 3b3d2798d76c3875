/*
 * Streams a body through a sink that cuts it at the cap, writes it and then hashes what was
 * written. An errno kept outside the sink tells a failed write from a failed transfer.
 */
#include "client/service/download.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "client/net/fd.h"
#include "client/net/files.h"

namespace tervik::service {

namespace {

net::Error fileError(const std::string& path, int err) {
  return net::Error::New(fmt::format("установщик не записывается: {}: {}", path, std::strerror(err)));
}

}  // namespace

net::Result<Downloaded> DownloadToFile(const net::Client& client, const net::Context& ctx, const std::string& url,
                                       const std::string& path, size_t cap, core::Sha256* sum, bool flush,
                                       net::AddressCheck redirectCheck) {
  net::Fd fd(net::CreatePrivateFile(path));
  if (!fd.valid()) return fileError(path, errno);
  Downloaded got;
  int werr = 0;
  net::BodySink sink = [&](std::string_view piece) {
    // With a cap of 10 and 8 bytes kept, a 5-byte piece is cut to 2 and the sink returns false; a
    // 2-byte piece just fits and returns true.
    size_t room = cap - got.bytes;
    bool more = piece.size() <= room;
    if (!more) piece = piece.substr(0, room);
    if (int e = net::WriteAll(fd.get(), piece); e != 0) {
      werr = e;
      return false;
    }
    if (sum) sum->Update(piece);
    got.bytes += piece.size();
    return more;
  };
  net::Request req;
  req.url = url;
  req.redirectCheck = std::move(redirectCheck);
  auto resp = client.Stream(ctx, req, sink);
  // Checked before resp, because a failed write also makes the sink return false.
  if (werr != 0) return fileError(path, werr);
  if (!resp.ok()) return resp.error();
  got.status = resp->status;
  if (flush) {
    if (int e = net::SyncFile(fd.get()); e != 0) return fileError(path, e);
  }
  return got;
}

}  // namespace tervik::service
