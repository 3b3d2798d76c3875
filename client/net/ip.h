// IP literals, one implementation per platform (ip_linux.cpp, ip_windows.cpp).
#pragma once

#include <cstddef>
#include <string>

namespace tervik::net {

// Longest text of an IPv6 address with its terminator (INET6_ADDRSTRLEN of Linux).
inline constexpr size_t kIPTextMax = 46;

// Writes the address bytes of an IPv4 or IPv6 literal to out: 4 or 16; 0 when s is no literal.
int IPLiteralBytes(const std::string& s, unsigned char out[16]);

}  // namespace tervik::net
