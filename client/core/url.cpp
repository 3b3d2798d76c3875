#include "client/core/url.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_set>

namespace tervik::core {

namespace {

using net::Error;
using net::Result;

// Hex digit values by byte, 0xff for the others: escapes are most of a Cyrillic name.
constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xff;
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<uint8_t>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<uint8_t>(10 + c);
  return t;
}();

uint8_t unhex(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

constexpr bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The byte sets as tables: they are asked for every byte of every link. Letters and digits, and
// the ASCII punctuation listed; never a non-ASCII byte.
using ByteSet = std::array<bool, 256>;
constexpr ByteSet setOf(std::string_view punct) {
  ByteSet t{};
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    t[b] = isAlnum(c) || (b != 0 && punct.find(c) != std::string_view::npos);
  }
  return t;
}
// What a host (with its port and IPv6 brackets) may hold as it is.
constexpr ByteSet kHostBytes = setOf("!$&'()*+,;=:[]<>\"-_.~");
// What the user information may hold.
constexpr ByteSet kUserinfoBytes = setOf("-._:~!$&'()*+,;=%@");

bool hostByteOK(char c) { return kHostBytes[static_cast<unsigned char>(c)]; }

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return kUserinfoBytes[static_cast<unsigned char>(c)]; });
}

// Takes the port together with its colon. Both "" and ":" pass, so "h:" is a host with an empty
// port. Only digits are checked, not the size of the number.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool hasControl(std::string_view s) {
  // Eight bytes at a time while none is below 0x20 or is DEL.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, sizeof x);
    uint64_t del = x ^ (kOnes * 0x7f);
    if ((((x - kOnes * 0x20) & ~x) | ((del - kOnes) & ~del)) & kHigh) break;
  }
  for (char c : s.substr(i)) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// The texts name what is wrong, never the bytes: a link cut at an unescaped "?", "#" or "/" in its
// password puts the password where the host and port are looked for.
Error escapeError() { return Error::New("invalid URL escape"); }
Error portError() { return Error::New("invalid port after host"); }

Error parseHost(std::string_view host, std::string& out) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return portError();
    // An IPv6 zone ("%25" introduces it) may escape more than a host may.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), EscapeMode::Host);
      if (!h1) return h1.error();
      auto h2 = Unescape(host.substr(zone, close - zone), EscapeMode::Zone);
      if (!h2) return h2.error();
      auto h3 = Unescape(host.substr(close), EscapeMode::Host);
      if (!h3) return h3.error();
      out = *h1 + *h2 + *h3;
      return {};
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return portError();
  }
  return UnescapeInto(host, EscapeMode::Host, out);
}

}  // namespace

Result<std::string> Unescape(std::string_view s, EscapeMode mode) {
  std::string out;
  if (Error e = UnescapeInto(s, mode, out); !e.ok()) return e;
  return out;
}

Error UnescapeInto(std::string_view s, EscapeMode mode, std::string& out) {
  const bool host = mode == EscapeMode::Host || mode == EscapeMode::Zone;
  const bool plus = mode == EscapeMode::QueryComponent;
  // Outside hosts only "%" (and "+" of a query) needs a look: the text up to the first "%" is
  // copied whole. A bad escape anywhere fails the whole text; out is then left half written.
  size_t first = 0;
  if (plus) {
    // Query parts are short: one loop for both bytes beats two searches.
    while (first < s.size() && s[first] != '%' && s[first] != '+') ++first;
  } else if (!host) {
    first = std::min(s.find('%'), s.size());
  }
  out.assign(s.substr(0, first));
  if (first == s.size()) return {};
  out.resize(s.size());
  char* w = out.data() + first;
  for (size_t i = first; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      const uint8_t hi = i + 2 < s.size() ? unhex(s[i + 1]) : 0xff, lo = hi != 0xff ? unhex(s[i + 2]) : 0xff;
      if (lo == 0xff) return escapeError();
      const char v = static_cast<char>(hi << 4 | lo);
      if (host) {
        const bool zoneStart = v == '%';  // "%25" starts an IPv6 zone
        // A host escapes only non-ASCII bytes, except "%25".
        if (mode == EscapeMode::Host && hi < 8 && !zoneStart) return escapeError();
        // A zone may escape a blank and what a host may hold as it is, but no non-ASCII byte.
        if (mode == EscapeMode::Zone && !zoneStart && v != ' ' && !hostByteOK(v)) return escapeError();
      }
      *w++ = v;
      i += 3;
      continue;
    }
    if (host && static_cast<unsigned char>(c) < 0x80 && !hostByteOK(c)) {
      return Error::New("invalid character in host name");
    }
    *w++ = (plus && c == '+') ? ' ' : c;
    ++i;
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return {};
}

std::string URL::hostname() const { return std::string(hostnameView()); }

std::string_view URL::hostnameView() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

std::string URL::port() const { return std::string(portView()); }

std::string_view URL::portView() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) return h.substr(colon + 1);
  return {};
}

// The user and the password (when a ":" is there), each percent-decoded.
static Error parseUserinfo(std::string_view info, URL& u) {
  if (!validUserinfo(info)) return Error::New("invalid userinfo");
  std::string_view user = info, pass;
  if (size_t colon = info.find(':'); colon != std::string_view::npos) {
    user = info.substr(0, colon);
    pass = info.substr(colon + 1);
    u.hasPassword = true;
  }
  if (Error e = UnescapeInto(user, EscapeMode::UserInfo, u.user); !e.ok()) return e;
  if (Error e = UnescapeInto(pass, EscapeMode::UserInfo, u.password); !e.ok()) return e;
  u.hasUser = true;
  return {};
}

Result<URL> ParseURL(std::string_view raw) {
  URL u;
  if (Error e = ParseURLInto(raw, u); !e.ok()) return e;
  return u;
}

Error ParseURLInto(std::string_view raw, URL& u) {
  u.scheme.clear();
  u.opaque.clear();
  u.hasUser = false;
  u.user.clear();
  u.hasPassword = false;
  u.password.clear();
  u.host.clear();
  u.path.clear();
  u.rawQuery.clear();
  u.fragment.clear();
  if (hasControl(raw)) return Error::New("invalid control character in URL");
  std::string_view rest = raw;
  std::string_view frag;
  bool hasFrag = false;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    frag = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    hasFrag = true;
  }

  // Scheme: a letter, then letters, digits, "+", "-" or "."; anything else means there is none.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      u.scheme.assign(rest.substr(0, i));
      for (char& ch : u.scheme) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque.assign(rest);
      rest = {};
    } else {
      std::string_view segment = rest.substr(0, rest.find('/'));
      if (segment.find(':') != std::string_view::npos) {
        return Error::New("first path segment in URL cannot contain colon");
      }
    }
  }

  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    size_t at = authority.rfind('@');
    if (Error e = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), u.host); !e.ok()) {
      return e;
    }
    if (at != std::string_view::npos) {
      if (Error e = parseUserinfo(authority.substr(0, at), u); !e.ok()) return e;
    }
  }

  if (Error e = UnescapeInto(rest, EscapeMode::Path, u.path); !e.ok()) return e;
  if (hasFrag && !frag.empty()) return UnescapeInto(frag, EscapeMode::Fragment, u.fragment);
  return {};
}

Query::Query(std::string_view raw) { Assign(raw); }

void Query::Assign(std::string_view raw) {
  used_ = 0;
  for (size_t i = 0; i < raw.size();) {
    // One pass over the pair: where it ends, its first "=" and whether it holds a ";".
    const size_t from = i;
    size_t eq = std::string_view::npos;
    bool semicolon = false;
    for (; i < raw.size() && raw[i] != '&'; ++i) {
      if (raw[i] == '=' && eq == std::string_view::npos) eq = i - from;
      semicolon = semicolon || raw[i] == ';';
    }
    std::string_view pair = raw.substr(from, i - from);
    ++i;  // past the "&"
    if (pair.empty() || semicolon) continue;
    std::string_view k = pair.substr(0, eq), v;
    if (eq != std::string_view::npos) v = pair.substr(eq + 1);
    if (used_ == values_.size()) values_.emplace_back();
    auto& slot = values_[used_];
    if (!UnescapeInto(k, EscapeMode::QueryComponent, slot.first).ok()) continue;
    if (!UnescapeInto(v, EscapeMode::QueryComponent, slot.second).ok()) continue;
    ++used_;
  }
}

size_t Query::size() const {
  std::unordered_set<std::string_view> keys;
  for (size_t i = 0; i < used_; ++i) keys.insert(values_[i].first);
  return keys.size();
}

const std::pair<std::string, std::string>* Query::find(std::string_view key) const {
  // In the order written, so the first value of a repeated key is found. A link asks for a fixed
  // few keys, so the scans stay linear in the query's length however many pairs it has.
  for (size_t i = 0; i < used_; ++i) {
    if (values_[i].first == key) return &values_[i];
  }
  return nullptr;
}

bool Query::has(std::string_view key) const { return find(key) != nullptr; }

const std::string& Query::get(std::string_view key) const {
  static const std::string empty;
  const auto* kv = find(key);
  return kv == nullptr ? empty : kv->second;
}

std::string Query::getOr(std::string_view key, std::string_view def) const {
  const std::string& v = get(key);
  return v.empty() ? std::string(def) : v;
}

}  // namespace tervik::core
