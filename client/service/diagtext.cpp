/*
 * Turns raw values into short report text: the age of a moment, a checked address, the end of a
 * log and a three-number version. The functions keep no state, so calls need no order. All three
 * forms of ago end in the one that takes both times, which alone picks the wording. echoAddress
 * relies on isAddress to refuse other text, while lastLines works on bytes already read.
 */
#include "client/service/diagtext.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "client/net/ip.h"
#include "client/net/text.h"

namespace tervik::service {

std::string ago(Time t, Time now) {
  if (t == kZeroTime) return "никогда";
  auto elapsed = now - t;
  // A future t makes elapsed negative, which also lands here.
  if (elapsed < std::chrono::minutes(1)) return "только что";
  if (elapsed < std::chrono::hours(1)) {
    return fmt::format("{} мин назад", std::chrono::duration_cast<std::chrono::minutes>(elapsed).count());
  }
  int64_t hours = std::chrono::duration_cast<std::chrono::hours>(elapsed).count();
  // The day form therefore starts at 2: 71 h 59 min gives 71 / 24 = 2.
  if (hours < 48) return fmt::format("{} ч назад", hours);
  return fmt::format("{} дн назад", hours / 24);
}

std::string ago(Time t) {
  return ago(t, std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

std::string ago(const std::optional<std::chrono::steady_clock::time_point>& m) {
  if (!m) return ago(kZeroTime);
  Time now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - *m);
  // One now serves both arguments and cancels out, so a step of the wall clock cannot change the
  // age.
  return ago(now - elapsed, now);
}

bool isAddress(std::string_view text) {
  if (text.empty() || text.size() >= net::kIPTextMax) return false;
  unsigned char buf[16];
  return net::IPLiteralBytes(std::string(text), buf) != 0;
}

net::Result<std::string> echoAddress(const net::Result<std::string>& answer) {
  if (!answer.ok()) return answer.error();
  std::string ip(net::TrimSpace(*answer));
  if (!isAddress(ip)) return net::Error::New("сервис адреса ответил не адресом");
  return ip;
}

std::string lastLines(std::string_view buf, size_t lines) {
  size_t end = buf.size();
  while (end > 0 && buf[end - 1] == '\n') --end;
  // Walk back over at most `lines` line feeds; start ends at the first kept line.
  size_t start = end;
  size_t pos = end;
  // Each pass takes in one more line from the end. For "a\nb\nc" and 2 lines, start moves to 4,
  // then 2, leaving "b\nc". The pos > 0 test keeps pos - 1 from wrapping.
  for (size_t kept = 0; kept < lines && pos > 0; ++kept) {
    size_t nl = buf.rfind('\n', pos - 1);
    if (nl == std::string_view::npos) {
      start = 0;
      break;
    }
    start = nl + 1;
    pos = nl;
  }
  std::string out(buf.substr(start, end - start));
  out += '\n';
  return out;
}

std::string releaseVersion(std::string_view release) {
  long long n[3] = {0, 0, 0};
  size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    if (i >= release.size() || release[i] < '0' || release[i] > '9') break;
    long long v = 0;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') {
      // Saturates, so a silly release cannot overflow.
      v = std::min<long long>(v * 10 + (release[i] - '0'), INT32_MAX);
      ++i;
    }
    n[k] = v;
    // Anything but a dot ends the scan, so "6.8-rc1" gives 6.8.0 and the 1 of rc1 is not taken.
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  return fmt::format("{}.{}.{}", n[0], n[1], n[2]);
}

}  // namespace tervik::service
