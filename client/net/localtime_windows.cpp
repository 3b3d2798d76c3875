#include <time.h>

#include "client/net/localtime.h"

namespace tervik::net {

bool LocalTime(std::time_t t, std::tm* out, long* gmtoff) {
  std::tm tm{};
  if (::localtime_s(&tm, &t) != 0) return false;
  if (gmtoff) {
    // The local fields read back as if they were UTC, less the instant itself.
    std::tm copy = tm;
    *gmtoff = long(::_mkgmtime(&copy) - t);
  }
  *out = tm;
  return true;
}

void UtcTime(std::time_t t, std::tm* out) { ::gmtime_s(out, &t); }

}  // namespace tervik::net
