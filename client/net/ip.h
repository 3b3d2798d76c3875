// IP literals and socket addresses (ip.cpp); this machine's addresses, one implementation per
// platform (ip_linux.cpp, ip_windows.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct sockaddr;

namespace tervik::net {

// Longest text of an IPv6 address with its terminator (INET6_ADDRSTRLEN of Linux).
inline constexpr size_t kIPTextMax = 46;

// Writes the address bytes of an IPv4 or IPv6 literal to out: 4 or 16; 0 when s is no literal.
int IPLiteralBytes(const std::string& s, unsigned char out[16]);

// The numeric text of an IPv4 or IPv6 socket address; "" for any other family.
std::string SockaddrIP(const sockaddr* sa);

// The addresses of this machine's interfaces (none when they cannot be listed).
std::vector<std::string> OwnAddresses();

// Whether the literal ip leads back into this machine or no further than its links: loopback,
// unspecified ("this host"), link-local, also in IPv4-mapped form, or one of own. Text that is no
// literal counts as local: nothing unknown is let through.
bool IsLocalTarget(const std::string& ip, const std::vector<std::string>& own);

}  // namespace tervik::net
