/*
 * Turns a raw failure text into a short phrase by searching a lowercased copy for known fragments.
 * The groups are tried from top to bottom and the first hit wins, so a text that fits several
 * groups gets the earliest. A status code is looked for only after the transport groups have
 * failed to match.
 */
#include "client/net/failure.h"

#include <array>
#include <cctype>
#include <utility>

namespace tervik::net {

namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which bytes of UTF-8 text can
  // be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The three digits after `after` in s, "" when there are none.
std::string codeAfter(const std::string& s, std::string_view after) {
  auto at = s.find(after);
  if (at == std::string::npos) return "";
  at += after.size();
  while (at < s.size() && s[at] == ' ') ++at;
  if (at + 3 > s.size()) return "";
  for (size_t i = at; i < at + 3; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return "";
  // A fourth digit means a longer number, not a status: "status code 12345" gives "", while "http
  // status 503" gives "503".
  if (at + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[at + 3]))) return "";
  return s.substr(at, 3);
}

}  // namespace

std::string PlainFailure(std::string_view raw) {
  const std::string s = lowerASCII(raw);
  // The parts must be written in lowercase, since s already is.
  auto has = [&](std::initializer_list<std::string_view> parts) {
    for (auto p : parts)
      if (s.find(p) != std::string::npos) return true;
    return false;
  };
  // Order matters: curl says "Failed to connect ... : Timeout was reached" for a timeout and
  // "SSL certificate problem" for what is also a TLS failure.
  if (has({"could not resolve", "couldn't resolve", "no such host", "domain name not found",
           "name or service not known", "temporary failure in name resolution", "misformatted domain name"}))
    return "адрес не найден";
  if (has({"timed out", "timeout", "deadline exceeded"})) return "нет ответа вовремя";
  // "failed to connect" is no key here, because curl also opens unreachable-network texts with it.
  if (has({"couldn't connect to server", "connection refused", "econnrefused"})) return "соединение отклонено";
  if (has({"network is unreachable", "no route to host", "host is unreachable"})) return "сеть недоступна";
  if (has({"certificate", "ssl peer certificate", "issuer"})) return "сертификат сервера не принят";
  if (has({"ssl", "tls", "handshake", "wrong version number"})) return "защищённое соединение не установилось";
  if (has({"connection reset", "broken pipe", "recv failure", "send failure", "failure when receiving",
           "empty reply from server", "connection closed", "unexpected eof"}))
    return "соединение оборвалось";
  // A marker without a code after it does not end the search; the next marker is tried.
  for (auto marker : {"returned error:", "http status", "status code", "http/1.1", "http/2"}) {
    if (auto code = codeAfter(s, marker); !code.empty()) return "сервер ответил кодом " + code;
  }
  if (has({"no such file or directory"})) return "файл не найден";
  if (has({"permission denied", "access denied", "operation not permitted"})) return "нет доступа";
  return "";
}

}  // namespace tervik::net
