// Whether this test program runs under a sanitizer, for the few cases that test what the sanitizer
// itself takes over: the allocator, the address space, the depth a small stack holds.
#pragma once

#include <cstddef>

namespace tervik::net::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// AddressSanitizer's frames hold redzones around every local: a few times the stack a plain build
// needs for the same depth.
inline constexpr size_t kStackScale = kAddressSanitizer ? 4 : 1;

}  // namespace tervik::net::testing
