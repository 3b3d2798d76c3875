// Local time, one implementation per platform (localtime_linux.cpp, localtime_windows.cpp).
#pragma once

#include <ctime>

namespace tervik::net {

// The broken-down local time of t and its offset east of UTC in seconds; false (out untouched) when
// the platform cannot tell.
bool LocalTime(std::time_t t, std::tm* out, long* gmtoff = nullptr);
// The broken-down UTC time of t.
void UtcTime(std::time_t t, std::tm* out);

}  // namespace tervik::net
