// What the socket's client call and its server share on Linux.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "client/net/error.h"
#include "client/net/text.h"

namespace tervik::ipc::detail {

using Clock = std::chrono::steady_clock;

// Copies the text at once, since a later strerror call may overwrite its buffer.
inline std::string errnoText(int e) { return std::strerror(e); }

inline net::Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path filling sun_path is refused too: the copy below adds no terminator, so the zeroed
  // struct must keep one byte for it.
  if (path.empty() || path.size() >= sizeof(a.sun_path)) {
    return net::Error::New(fmt::format("путь сокета слишком длинный или пустой: {}", net::Quote(path)));
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

}  // namespace tervik::ipc::detail
