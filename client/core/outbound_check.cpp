#include "client/core/outbound_check.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <initializer_list>

#include "client/core/base64.h"

namespace tervik::core {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool allHex(std::string_view s) { return std::all_of(s.begin(), s.end(), isHex); }

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The engine's own name of a transport; "removed" for those it dropped, empty for unknown ones.
std::string_view transport(std::string_view network) {
  const std::string n = lower(network);
  if (n.empty() || n == "raw" || n == "tcp") return "tcp";
  if (n == "xhttp" || n == "splithttp") return "splithttp";
  if (n == "kcp" || n == "mkcp") return "mkcp";
  if (n == "grpc") return "grpc";
  if (n == "ws" || n == "websocket") return "websocket";
  if (n == "httpupgrade") return "httpupgrade";
  if (n == "hysteria") return "hysteria";
  if (n == "h2" || n == "h3" || n == "http" || n == "quic") return "removed";
  return {};
}

// The uTLS fingerprint names the engine knows (an empty name means chrome).
bool knownFingerprint(const std::string& fp) {
  static constexpr std::string_view kNames[] = {
      "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized",
      "randomizednoalpn", "hellofirefox_120", "hellofirefox_148", "hellochrome_120", "hellochrome_131",
      "hellochrome_133", "helloios_13", "helloios_14", "helloedge_106", "hellosafari_26_3", "hello360_11_0",
      "helloqq_11_1", "hellogolang", "hellorandomized", "hellorandomizedalpn", "hellorandomizednoalpn",
      "hellofirefox_auto", "hellofirefox_55", "hellofirefox_56", "hellofirefox_63", "hellofirefox_65",
      "hellofirefox_99", "hellofirefox_102", "hellofirefox_105", "hellochrome_auto", "hellochrome_58",
      "hellochrome_62", "hellochrome_70", "hellochrome_72", "hellochrome_83", "hellochrome_87",
      "hellochrome_96", "hellochrome_100", "hellochrome_102", "hellochrome_106_shuffle", "helloios_auto",
      "helloios_11_1", "helloios_12_1", "helloandroid_11_okhttp", "helloedge_85", "helloedge_auto",
      "hellosafari_16_0", "hellosafari_auto", "hello360_auto", "hello360_7_5", "helloqq_auto",
      "hellochrome_100_psk", "hellochrome_112_psk_shuf", "hellochrome_114_padding_psk_shuf",
      "hellochrome_115_pq", "hellochrome_115_pq_psk", "hellochrome_120_pq",
  };
  if (fp.empty()) return true;
  return std::find(std::begin(kNames), std::end(kNames), fp) != std::end(kNames);
}

bool isReality(const OutboundFacts& f) { return lower(f.security) == "reality"; }
bool isTLS(const OutboundFacts& f) { return lower(f.security) == "tls"; }
bool isVless(const OutboundFacts& f) { return f.protocol == "vless"; }
bool isSS(const OutboundFacts& f) { return f.protocol == "shadowsocks"; }
bool isHysteria(const OutboundFacts& f) { return f.protocol == "hysteria"; }
bool checked(const OutboundFacts& f) { return isVless(f) || isSS(f) || isHysteria(f); }

// A user id as the engine reads it: 1 to 30 bytes are hashed into one; 32 to 36 bytes must hold the
// five hex groups, each optionally led by a dash (what follows them is not looked at).
bool validUserID(std::string_view id) {
  if (id.empty() || id.size() > 36) return false;
  if (id.size() <= 30) return true;
  if (id.size() < 32) return false;
  for (size_t group : {8, 4, 4, 4, 12}) {
    if (!id.empty() && id.front() == '-') id.remove_prefix(1);
    if (id.size() < group || !allHex(id.substr(0, group))) return false;
    id.remove_prefix(group);
  }
  return true;
}

// VLESS encryption: "none", or mlkem768x25519plus.<mode>.<rtt>.<keys and paddings>.
bool validEncryption(std::string_view enc) {
  if (enc == "none") return true;
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    size_t dot = enc.find('.', from);
    parts.push_back(enc.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (parts.size() < 4 || parts[0] != "mlkem768x25519plus") return false;
  if (!oneOf(parts[1], {"native", "xorpub", "random"}) || !oneOf(parts[2], {"1rtt", "0rtt"})) return false;
  for (size_t i = 3; i < parts.size(); ++i) {
    if (parts[i].size() < 20) continue;  // a padding length, not a key
    auto key = Base64Decode(parts[i], Base64Alphabet::URLSafe, false);
    if (!key || (key->size() != 32 && key->size() != 1184)) return false;
  }
  return true;
}

bool validPublicKey(std::string_view k) {
  auto key = Base64Decode(k, Base64Alphabet::URLSafe, false);
  return key && key->size() == 32;
}

bool validShortID(std::string_view s) { return s.size() <= 16 && s.size() % 2 == 0 && allHex(s); }

// pinnedPeerCertSha256: SHA-256 digests in hex, colons allowed, separated by commas.
bool validPins(std::string_view pins) {
  for (size_t from = 0; from <= pins.size();) {
    size_t comma = pins.find(',', from);
    if (comma == std::string_view::npos) comma = pins.size();
    std::string_view one = trimBlanks(pins.substr(from, comma - from));
    from = comma + 1;
    if (one.empty()) continue;
    std::string digits;
    for (char c : one) {
      if (c != ':') digits.push_back(c);
    }
    if (digits.size() != 64 || !allHex(digits)) return false;
  }
  return true;
}

// A Shadowsocks 2022 key: standard padded base64 of exactly the method's key length, one or more
// separated by ":" (chacha20 takes one).
bool validKey2022(std::string_view method, std::string_view password) {
  const size_t want = method == "2022-blake3-aes-128-gcm" ? 16 : 32;
  size_t keys = 0;
  for (size_t from = 0;;) {
    size_t colon = password.find(':', from);
    std::string_view one = password.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
    auto key = Base64Decode(one, Base64Alphabet::Standard, true);
    if (!key || key->size() != want) return false;
    ++keys;
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  return keys == 1 || method != "2022-blake3-chacha20-poly1305";
}

bool is2022(std::string_view method) {
  return oneOf(method, {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"});
}

bool knownCipher(std::string_view method) {
  if (is2022(method)) return true;
  return oneOf(lower(method), {"aes-128-gcm", "aead_aes_128_gcm", "aes-256-gcm", "aead_aes_256_gcm",
                               "chacha20-poly1305", "aead_chacha20_poly1305", "chacha20-ietf-poly1305",
                               "xchacha20-poly1305", "aead_xchacha20_poly1305", "xchacha20-ietf-poly1305"});
}

// ---- xhttp "extra": read into the engine's settings record, whose types it enforces ----

// Go's whole-text integer reading (a sign allowed), within 64 bits.
bool parseInt(std::string_view s, int64_t& v) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

struct Range {
  int32_t from = 0, to = 0;
  bool zero() const { return from == 0 && to == 0; }
};

// An integer range: a number, or a text "5", "1-2", "-3-4", or "" (nothing).
bool readRange(const Json& v, Range& r) {
  int64_t a = 0, b = 0;
  if (v.is_null()) return true;
  if (v.is_number_integer()) {
    int64_t n = v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX ? INT64_MAX : v.get<int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return false;
    a = b = n;
  } else if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    if (s.empty()) return true;
    if (!parseInt(s, a)) {
      size_t dash = s.find('-', s.starts_with("-") ? 1 : 0);
      if (dash == std::string_view::npos || !parseInt(s.substr(0, dash), a) || !parseInt(s.substr(dash + 1), b)) {
        return false;
      }
    } else {
      b = a;
    }
  } else {
    return false;
  }
  auto l = static_cast<int32_t>(static_cast<uint32_t>(a)), h = static_cast<int32_t>(static_cast<uint32_t>(b));
  r.from = std::min(l, h);
  r.to = std::max(l, h);
  return true;
}

bool fitsInt(const Json& v, int64_t lo, int64_t hi) {
  if (v.is_null()) return true;
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(hi);
  int64_t n = v.get<int64_t>();
  return n >= lo && n <= hi;
}

bool textOrNull(const Json& v) { return v.is_null() || v.is_string(); }
bool boolOrNull(const Json& v) { return v.is_null() || v.is_boolean(); }

bool textMap(const Json& v) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return std::all_of(v.begin(), v.end(), [](const Json& e) { return textOrNull(e); });
}

// The member of an object whose key matches name without regard to ASCII case, as the engine's JSON
// reader matches keys (an exact match first).
const Json* member(const Json& obj, std::string_view name) {
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (lower(it.key()) == name) return &*it;
  }
  return nullptr;
}

const Json& text(const Json* v) {
  static const Json empty = "";
  return v != nullptr && v->is_string() ? *v : empty;
}

bool xmuxFits(const Json& x, Range& connections, Range& concurrency) {
  if (x.is_null()) return true;
  if (!x.is_object()) return false;
  for (auto it = x.begin(); it != x.end(); ++it) {
    const std::string k = lower(it.key());
    Range r;
    if (k == "hkeepaliveperiod") {
      if (!fitsInt(*it, INT64_MIN, INT64_MAX)) return false;
    } else if (oneOf(k, {"maxconcurrency", "maxconnections", "cmaxreusetimes", "hmaxrequesttimes", "hmaxreusablesecs"})) {
      if (!readRange(*it, r)) return false;
      if (k == "maxconnections") connections = r;
      if (k == "maxconcurrency") concurrency = r;
    }
  }
  return true;
}

// Whether the engine builds XHTTP settings whose "extra" is this value, the link's mode given.
bool extraFits(const Json& extra, std::string_view mode) {
  if (extra.is_null()) return true;
  if (!extra.is_object()) return false;
  Range padding, sessionLength, connections, concurrency;
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    const std::string k = lower(it.key());
    const Json& v = *it;
    bool ok = true;
    if (oneOf(k, {"host", "path", "mode", "xpaddingkey", "xpaddingheader", "xpaddingplacement", "xpaddingmethod",
                  "uplinkhttpmethod", "sessionidplacement", "sessionidkey", "sessionidtable", "seqplacement",
                  "seqkey", "uplinkdataplacement", "uplinkdatakey"})) {
      ok = textOrNull(v);
    } else if (oneOf(k, {"xpaddingobfsmode", "nogrpcheader", "nosseheader"})) {
      ok = boolOrNull(v);
    } else if (k == "xpaddingbytes") {
      ok = readRange(v, padding);
    } else if (k == "sessionidlength") {
      ok = readRange(v, sessionLength);
    } else if (oneOf(k, {"uplinkchunksize", "scmaxeachpostbytes", "scminpostsintervalms", "scstreamupserversecs"})) {
      Range r;
      ok = readRange(v, r);
    } else if (k == "scmaxbufferedposts") {
      ok = fitsInt(v, INT64_MIN, INT64_MAX);
    } else if (k == "servermaxheaderbytes") {
      ok = fitsInt(v, 0, INT32_MAX);  // negative is refused too
    } else if (k == "headers") {
      ok = textMap(v);
      if (ok && v.is_object()) {
        for (auto h = v.begin(); h != v.end(); ++h) ok = ok && lower(h.key()) != "host";
      }
    } else if (k == "xmux") {
      ok = xmuxFits(v, connections, concurrency);
    } else if (k == "downloadsettings") {
      ok = v.is_null() || (v.is_object() && mode != "stream-one");
    }
    if (!ok) return false;
  }
  if (!padding.zero() && (padding.from <= 0 || padding.to <= 0)) return false;
  if (!oneOf(text(member(extra, "xpaddingplacement")).get_ref<const std::string&>(),
             {"", "cookie", "header", "query", "queryInHeader"})) {
    return false;
  }
  if (!oneOf(text(member(extra, "xpaddingmethod")).get_ref<const std::string&>(), {"", "repeat-x", "tokenish"})) {
    return false;
  }
  const std::string& upPlace = text(member(extra, "uplinkdataplacement")).get_ref<const std::string&>();
  if (oneOf(upPlace, {"cookie", "header"})) {
    if (mode != "packet-up") return false;
  } else if (!oneOf(upPlace, {"", "auto", "body"})) {
    return false;
  }
  if (lower(text(member(extra, "uplinkhttpmethod")).get_ref<const std::string&>()) == "get" && mode != "packet-up") {
    return false;
  }
  for (const char* place : {"sessionidplacement", "seqplacement"}) {
    if (!oneOf(text(member(extra, place)).get_ref<const std::string&>(), {"", "path", "cookie", "header", "query"})) {
      return false;
    }
  }
  const std::string& table = text(member(extra, "sessionidtable")).get_ref<const std::string&>();
  if (!table.empty() && sessionLength.from <= 0) return false;
  if (connections.to > 0 && concurrency.to > 0) return false;
  return true;
}

// ---- the rules, in the order the engine meets them ----

struct Rule {
  bool (*breaks)(const OutboundFacts&);
  const char* reason;
};

const Rule kRules[] = {
    {[](const OutboundFacts& f) { return f.malformed; }, "настройка профиля неверного вида"},
    {[](const OutboundFacts& f) { return transport(f.network) == "removed"; },
     "транспорт HTTP/2, HTTP/3 и QUIC убран из ядра"},
    {[](const OutboundFacts& f) { return transport(f.network).empty(); }, "ядро не знает такого транспорта"},
    {[](const OutboundFacts& f) { return lower(f.security) == "xtls"; }, "устаревший XTLS ядро больше не поддерживает"},
    {[](const OutboundFacts& f) { return !oneOf(lower(f.security), {"", "none", "tls", "reality"}); },
     "ядро не знает такого вида защиты"},
    {[](const OutboundFacts& f) { return isReality(f) && !oneOf(transport(f.network), {"tcp", "splithttp", "grpc"}); },
     "REALITY работает только поверх RAW, XHTTP и gRPC"},
    {[](const OutboundFacts& f) { return isReality(f) && (!f.hasReality || f.publicKey.empty()); },
     "у REALITY нет открытого ключа"},
    {[](const OutboundFacts& f) { return isReality(f) && !validPublicKey(f.publicKey); }, "открытый ключ REALITY неверен"},
    {[](const OutboundFacts& f) { return isReality(f) && !validShortID(f.shortId); },
     "короткий идентификатор REALITY неверен"},
    {[](const OutboundFacts& f) { return isReality(f) && !f.spiderX.empty() && f.spiderX.front() != '/'; },
     "путь spiderX у REALITY должен начинаться с «/»"},
    {[](const OutboundFacts& f) {
       const std::string fp = lower(f.fingerprint);
       return isReality(f) && (fp == "unsafe" || fp == "hellogolang" || !knownFingerprint(fp));
     },
     "ядро не знает такого отпечатка TLS"},
    {[](const OutboundFacts& f) {
       const std::string fp = lower(f.fingerprint);
       return isTLS(f) && fp != "unsafe" && !knownFingerprint(fp);
     },
     "ядро не знает такого отпечатка TLS"},
    {[](const OutboundFacts& f) { return isReality(f) && f.serverName.empty(); },
     "у REALITY не указано имя сервера (sni): сервер примет клиента за сканер"},
    {[](const OutboundFacts& f) { return isTLS(f) && (f.allowInsecure || f.insecureUnpinned); },
     "сертификат сервера нельзя проверить"},
    {[](const OutboundFacts& f) { return isTLS(f) && !validPins(f.pinned); }, "отпечаток сертификата сервера неверен"},
    {[](const OutboundFacts& f) { return isVless(f) && !validUserID(f.id); }, "идентификатор пользователя VLESS неверен"},
    {[](const OutboundFacts& f) {
       return isVless(f) && !oneOf(f.flow, {"", "xtls-rprx-vision", "xtls-rprx-vision-udp443"});
     },
     "ядро не знает такого режима flow"},
    {[](const OutboundFacts& f) { return isVless(f) && !validEncryption(f.encryption); },
     "ядро не знает такого шифрования VLESS"},
    {[](const OutboundFacts& f) {
       return f.hasXhttp && !oneOf(f.mode, {"", "auto", "packet-up", "stream-up", "stream-one"});
     },
     "ядро не знает такого режима XHTTP"},
    {[](const OutboundFacts& f) { return f.hasXhttp && f.extra != nullptr && !extraFits(*f.extra, f.mode); },
     "дополнительные настройки XHTTP (extra) неверны"},
    {[](const OutboundFacts& f) { return isSS(f) && !knownCipher(f.method); },
     "ядро не поддерживает такой метод шифрования Shadowsocks"},
    {[](const OutboundFacts& f) { return isSS(f) && f.password.empty(); }, "у Shadowsocks пустой пароль"},
    {[](const OutboundFacts& f) { return isSS(f) && is2022(f.method) && !validKey2022(f.method, f.password); },
     "ключ Shadowsocks 2022 неверной длины или не в base64"},
    {[](const OutboundFacts& f) { return isHysteria(f) && !isTLS(f); }, "Hysteria2 без TLS не работает"},
    {[](const OutboundFacts& f) { return isHysteria(f) && !f.hopPorts.empty() && !ValidPortList(f.hopPorts); },
     "порты для смены у Hysteria2 неверны"},
};

// ---- reading a stored outbound ----

// A text member; one of another type (null aside) marks the whole as malformed.
void textOf(const Json& parent, const char* key, std::string_view& out, bool& malformed) {
  if (!parent.is_object()) return;
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return;
  if (it->is_string()) {
    out = it->get_ref<const std::string&>();
  } else {
    malformed = true;
  }
}

const Json* objectAt(const Json& parent, const char* key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  return it != parent.end() && it->is_object() ? &*it : nullptr;
}

// The one element of an array member (the engine takes exactly one server and one user).
const Json* onlyElement(const Json& parent, const char* key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  if (it == parent.end() || !it->is_array() || it->size() != 1 || !(*it)[0].is_object()) return nullptr;
  return &(*it)[0];
}

}  // namespace

bool VisionFits(std::string_view network, std::string_view security, std::string_view encryption) {
  if (!encryption.empty() && encryption != "none" && validEncryption(encryption)) return true;
  const std::string sec = lower(security);
  return transport(network) == "tcp" && (sec == "tls" || sec == "reality");
}

bool ValidPortList(std::string_view ports) {
  int64_t n = 0;
  if (parseInt(ports, n)) return n >= 0 && n <= 65535;
  bool any = false;
  for (size_t from = 0; from <= ports.size();) {
    size_t comma = ports.find(',', from);
    if (comma == std::string_view::npos) comma = ports.size();
    std::string_view one = trimBlanks(ports.substr(from, comma - from));
    from = comma + 1;
    if (one.empty()) continue;
    int64_t a = 0, b = 0;
    size_t dash = one.find('-');
    if (dash == std::string_view::npos) {
      if (!parseInt(one, a) || a < 0 || a > 65535) return false;
    } else if (!parseInt(one.substr(0, dash), a) || !parseInt(one.substr(dash + 1), b) || a < 0 || a > b ||
               b > 65535) {
      return false;
    }
    any = true;
  }
  return any;
}

std::string Refusal(const OutboundFacts& f) {
  if (!checked(f)) return {};
  for (const Rule& r : kRules) {
    if (r.breaks(f)) return r.reason;
  }
  return {};
}

OutboundFacts FactsOf(const Json& o) {
  OutboundFacts f;
  if (!o.is_object()) return f;
  bool& bad = f.malformed;
  textOf(o, "protocol", f.protocol, bad);
  if (!checked(f)) return f;

  static const Json kNone = Json::object();
  const Json* settings = objectAt(o, "settings");
  const Json& set = settings != nullptr ? *settings : kNone;
  if (isVless(f)) {
    const Json* user = nullptr;
    if (set.contains("address")) {
      user = &set;
    } else if (const Json* server = onlyElement(set, "vnext")) {
      user = onlyElement(*server, "users");
    }
    if (user == nullptr) {
      bad = true;
    } else {
      textOf(*user, "id", f.id, bad);
      textOf(*user, "flow", f.flow, bad);
      textOf(*user, "encryption", f.encryption, bad);
    }
  } else if (isSS(f)) {
    const Json* server = set.contains("address") ? &set : onlyElement(set, "servers");
    if (server == nullptr) {
      bad = true;
    } else {
      textOf(*server, "method", f.method, bad);
      textOf(*server, "password", f.password, bad);
    }
  }

  const Json* stream = objectAt(o, "streamSettings");
  if (stream == nullptr) return f;
  textOf(*stream, "network", f.network, bad);
  textOf(*stream, "security", f.security, bad);
  if (const Json* r = objectAt(*stream, "realitySettings"); r != nullptr && isReality(f)) {
    f.hasReality = true;
    textOf(*r, "serverName", f.serverName, bad);
    textOf(*r, "publicKey", f.publicKey, bad);
    std::string_view password;
    textOf(*r, "password", password, bad);
    if (!password.empty()) f.publicKey = password;
    textOf(*r, "shortId", f.shortId, bad);
    textOf(*r, "fingerprint", f.fingerprint, bad);
    textOf(*r, "spiderX", f.spiderX, bad);
  }
  if (const Json* t = objectAt(*stream, "tlsSettings"); t != nullptr && isTLS(f)) {
    textOf(*t, "serverName", f.serverName, bad);
    textOf(*t, "fingerprint", f.fingerprint, bad);
    textOf(*t, "pinnedPeerCertSha256", f.pinned, bad);
    if (auto it = t->find("allowInsecure"); it != t->end()) f.allowInsecure = it->is_boolean() && it->get<bool>();
  }
  if (const Json* x = objectAt(*stream, "xhttpSettings"); x != nullptr) {
    f.hasXhttp = true;
    textOf(*x, "mode", f.mode, bad);
    if (auto it = x->find("extra"); it != x->end()) f.extra = &*it;
  }
  if (const Json* mask = objectAt(*stream, "finalmask")) {
    if (const Json* quic = objectAt(*mask, "quicParams")) {
      if (const Json* hop = objectAt(*quic, "udpHop")) textOf(*hop, "ports", f.hopPorts, bad);
    }
  }
  return f;
}

std::string CheckOutbound(const Json& o) { return Refusal(FactsOf(o)); }

}  // namespace tervik::core
