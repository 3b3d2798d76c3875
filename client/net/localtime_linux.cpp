/*
 * Uses the re-entrant libc calls, which fill the caller's own tm; the offset is read from its
 * tm_gmtoff.
 */
#include <time.h>

#include "client/net/localtime.h"

namespace tervik::net {

bool LocalTime(std::time_t t, std::tm* out, long* gmtoff) {
  if (localtime_r(&t, out) == nullptr) return false;
  if (gmtoff) *gmtoff = out->tm_gmtoff;
  return true;
}

void UtcTime(std::time_t t, std::tm* out) { gmtime_r(&t, out); }

}  // namespace tervik::net
