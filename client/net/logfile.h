// The logger's file calls, one implementation per platform (log_linux.cpp, log_windows.cpp).
// Internal to the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tervik::net {

void CloseFd(int fd);
// Size of the open file, 0 when unknown.
uint64_t FileSize(int fd);
// One write call (retried on interruption): the bytes written, or <= 0 on failure.
int64_t WriteSome(int fd, const char* p, size_t n);

}  // namespace tervik::net
