// IP literals in the test kit, one implementation per platform (ipbytes_linux.cpp,
// ipbytes_windows.cpp).
#pragma once

#include <string>

namespace tervik::net::testing {

// Writes the address bytes of an IPv4 or IPv6 literal to out; 4 or 16, 0 when s is no literal.
int IPLiteralBytes(const std::string& s, unsigned char out[16]);

}  // namespace tervik::net::testing
