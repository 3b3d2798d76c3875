/*
 * Finds the first reason why the engine would refuse a vless, shadowsocks or hysteria outbound,
 * and gives back an empty text when no rule is broken. An outbound is first flattened into
 * OutboundFacts, either from a Json tree (FactsOf) or from compact text (CheckCompact). Refusal
 * then walks tables of rules in a fixed order and stops at the first broken one, so the order of
 * tables and rows decides which message the user sees. The facts hold views and a pointer into
 * their source, which must outlive them.
 */
#include "client/core/outbound_check.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "client/core/base64.h"

namespace tervik::core {

namespace {

// Handles ASCII letters alone and does not depend on the locale; bytes of UTF-8 text pass through
// unchanged.
char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal without regard to ASCII case; b is lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only a is lowered here, so a capital letter in b could never match: ("TLS", "tls") is equal,
    // ("tls", "TLS") is not. Constants passed as b have to be written in lower case.
    if (lowerChar(a[i]) != b[i]) return false;
  }
  return true;
}

// Exact comparison, case included, unlike keyIs. Used where the value must be spelled precisely,
// such as the mode or the flow.
bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Character classes by byte: bit 1 hex digit, bit 2 base64url letter.
constexpr std::array<unsigned char, 256> kClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool digit = c >= '0' && c <= '9';
    bool lowerAF = c >= 'a' && c <= 'f', upperAF = c >= 'A' && c <= 'F';
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The two bits are independent: 'a' and '5' get 3, 'g' and '-' get 2, ':' gets 0.
    t[c] = static_cast<unsigned char>(((digit || lowerAF || upperAF) ? 1 : 0) |
                                      ((digit || letter || c == '-' || c == '_') ? 2 : 0));
  }
  return t;
}();

// The cast matters: where char is signed, a byte above 0x7F would otherwise become a negative
// index. An empty text passes allHex, so callers check the length themselves.
bool isHex(char c) { return (kClass[static_cast<unsigned char>(c)] & 1) != 0; }

bool allHex(std::string_view s) { return std::all_of(s.begin(), s.end(), isHex); }

// Returns a narrower view of the same bytes, without a copy; a text of blanks alone comes back
// empty. Blanks inside the text stay.
std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The engine's own name of a transport; "removed" for those it dropped, empty for unknown ones.
std::string_view transport(std::string_view n) {
  // Matches a name or its optional second spelling. The results below are string literals, so the
  // returned view stays valid for any lifetime of n.
  auto is = [&](std::string_view a, std::string_view b = {}) { return iequals(n, a) || (!b.empty() && iequals(n, b)); };
  // A missing network counts as tcp, so an outbound without streamSettings gets past the transport
  // rules.
  if (n.empty() || is("tcp", "raw")) return "tcp";
  if (is("xhttp", "splithttp")) return "splithttp";
  if (is("grpc")) return "grpc";
  if (is("ws", "websocket")) return "websocket";
  if (is("httpupgrade")) return "httpupgrade";
  if (is("hysteria")) return "hysteria";
  if (is("kcp", "mkcp")) return "mkcp";
  // Kept apart from the empty result so that a dropped transport gets its own message in kCommon
  // instead of being called unknown.
  if (is("h2", "h3") || is("http", "quic")) return "removed";
  return {};
}

// XTLS and Unknown are both refused by kCommon, but with different reasons, which is why they are
// separate values.
enum class Security { None, TLS, Reality, XTLS, Unknown };

// Empty and "none" mean the same. The comparison ignores case, so factsOf and the rules should go
// through this function rather than compare the raw text.
Security securityOf(std::string_view s) {
  if (s.empty() || iequals(s, "none")) return Security::None;
  if (iequals(s, "tls")) return Security::TLS;
  if (iequals(s, "reality")) return Security::Reality;
  if (iequals(s, "xtls")) return Security::XTLS;
  return Security::Unknown;
}

// The uTLS fingerprint names the engine knows (an empty name means chrome).
bool knownFingerprint(std::string_view fp) {
  static constexpr std::string_view kNames[] = {
      "chrome",
      "firefox",
      "safari",
      "ios",
      "android",
      "edge",
      "360",
      "qq",
      "random",
      "randomized",
      "randomizednoalpn",
      "hellofirefox_120",
      "hellofirefox_148",
      "hellochrome_120",
      "hellochrome_131",
      "hellochrome_133",
      "helloios_13",
      "helloios_14",
      "helloedge_106",
      "hellosafari_26_3",
      "hello360_11_0",
      "helloqq_11_1",
      "hellogolang",
      "hellorandomized",
      "hellorandomizedalpn",
      "hellorandomizednoalpn",
      "hellofirefox_auto",
      "hellofirefox_55",
      "hellofirefox_56",
      "hellofirefox_63",
      "hellofirefox_65",
      "hellofirefox_99",
      "hellofirefox_102",
      "hellofirefox_105",
      "hellochrome_auto",
      "hellochrome_58",
      "hellochrome_62",
      "hellochrome_70",
      "hellochrome_72",
      "hellochrome_83",
      "hellochrome_87",
      "hellochrome_96",
      "hellochrome_100",
      "hellochrome_102",
      "hellochrome_106_shuffle",
      "helloios_auto",
      "helloios_11_1",
      "helloios_12_1",
      "helloandroid_11_okhttp",
      "helloedge_85",
      "helloedge_auto",
      "hellosafari_16_0",
      "hellosafari_auto",
      "hello360_auto",
      "hello360_7_5",
      "helloqq_auto",
      "hellochrome_100_psk",
      "hellochrome_112_psk_shuf",
      "hellochrome_114_padding_psk_shuf",
      "hellochrome_115_pq",
      "hellochrome_115_pq_psk",
      "hellochrome_120_pq",
  };
  // An absent fingerprint is fine in both the REALITY and the TLS table, because both end up here.
  if (fp.empty()) return true;
  return std::any_of(std::begin(kNames), std::end(kNames), [&](std::string_view n) { return iequals(fp, n); });
}

// Exact, case-sensitive match. For any other protocol factsOf stops reading and Refusal returns an
// empty text, so an empty reason can also mean that the outbound was not examined.
bool checked(const OutboundFacts& f) {
  return f.protocol == "vless" || f.protocol == "shadowsocks" || f.protocol == "hysteria";
}

// A user id as the engine reads it: 1 to 30 bytes are hashed into one; 32 to 36 bytes must hold the
// five hex groups, each optionally led by a dash (what follows them is not looked at).
bool validUserID(std::string_view id) {
  if (id.empty() || id.size() > 36) return false;
  // Short ids need no particular form. Together with the next line this leaves a gap: 30 bytes
  // pass, 31 are refused, 32 and more go on to the hex check.
  if (id.size() <= 30) return true;
  if (id.size() < 32) return false;
  // The groups add up to 32 digits; with the four usual dashes that makes 36, the upper limit
  // checked above.
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  size_t at = 0;
  for (size_t group : kGroups) {
    // The dash is optional before each group, so 32 bare digits and the 36-character form both
    // pass. In the latter, at moves from 0 to 8, skips the dash to 9, reads to 13, and so on up to
    // 36.
    if (at < id.size() && id[at] == '-') ++at;
    // at never exceeds the size here, so the subtraction cannot wrap; the test also keeps the
    // inner loop within the text.
    if (id.size() - at < group) return false;
    for (size_t end = at + group; at < end; ++at) {
      if (!isHex(id[at])) return false;
    }
  }
  return true;
}

// VLESS encryption: "none", or mlkem768x25519plus.<mode>.<rtt>.<keys and paddings>.
bool validEncryption(std::string_view enc) {
  if (enc == "none") return true;
  std::vector<std::string_view> parts;
  // Splits at every dot and keeps empty parts, so "a..b" gives three. An empty text gives one
  // empty part and is refused by the count below.
  for (size_t from = 0;;) {
    size_t dot = enc.find('.', from);
    parts.push_back(enc.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  // The size is tested first because parts[1] to parts[3] are used without further checks.
  if (parts.size() < 4 || parts[0] != "mlkem768x25519plus") return false;
  if (!oneOf(parts[1], {"native", "xorpub", "random"}) || !oneOf(parts[2], {"1rtt", "0rtt"})) return false;
  for (size_t i = 3; i < parts.size(); ++i) {
    if (parts[i].size() < 20) continue;  // a padding length, not a key
    // Unpadded base64url of 32 bytes is 43 characters, and of 1184 bytes 1579, so a real key is
    // well above the 20-character limit for paddings.
    auto key = Base64Decode(parts[i], Base64Alphabet::URLSafe, false);
    if (!key || (key->size() != 32 && key->size() != 1184)) return false;
  }
  return true;
}

// 32 bytes in unpadded base64url: 43 characters of its alphabet (line breaks are skipped, as the
// engine's decoder skips them; its leftover bits need not be zero).
bool validPublicKey(std::string_view k) {
  auto inAlphabet = [](char c) { return (kClass[static_cast<unsigned char>(c)] & 2) != 0; };
  // Quick path for the usual form. It agrees with the loop below: a 43-character text with a line
  // break in it holds fewer than 43 letters and fails in both.
  if (k.size() == 43) return std::all_of(k.begin(), k.end(), inAlphabet);
  size_t n = 0;
  for (char c : k) {
    if (c == '\r' || c == '\n') continue;
    if (!inAlphabet(c)) return false;
    ++n;
  }
  // 43 letters of 6 bits carry 258 bits, two more than 32 bytes need. A key of 43 letters plus a
  // trailing "\r\n" is 45 characters long and still passes.
  return n == 43;
}

// Up to 8 bytes as pairs of hex digits. An empty id passes, "ab12" passes, "abc" fails for its odd
// length.
bool validShortID(std::string_view s) { return s.size() <= 16 && s.size() % 2 == 0 && allHex(s); }

// pinnedPeerCertSha256: SHA-256 digests in hex, colons allowed, separated by commas.
bool validPins(std::string_view pins) {
  // The bound is inclusive so that the last item is read as well; from then becomes size + 1 and
  // ends the loop.
  for (size_t from = 0; from <= pins.size();) {
    size_t comma = pins.find(',', from);
    if (comma == std::string_view::npos) comma = pins.size();
    std::string_view one = trimBlanks(pins.substr(from, comma - from));
    from = comma + 1;
    if (one.empty()) continue;
    std::string digits;
    for (char c : one) {
      // Colons are dropped wherever they stand. A digest written in pairs, 95 characters with its
      // 31 colons, shrinks to the 64 digits checked below.
      if (c != ':') digits.push_back(c);
    }
    if (digits.size() != 64 || !allHex(digits)) return false;
  }
  return true;
}

// A Shadowsocks 2022 key: standard padded base64 of exactly the method's key length, one or more
// separated by ":" (chacha20 takes one).
bool validKey2022(std::string_view method, std::string_view password) {
  // Relies on the caller having checked is2022: every method other than aes-128 is taken to need
  // 32 bytes.
  const size_t want = method == "2022-blake3-aes-128-gcm" ? 16 : 32;
  size_t keys = 0;
  for (size_t from = 0;;) {
    size_t colon = password.find(':', from);
    std::string_view one =
        password.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
    // Each key is decoded on its own, with padding required: 16 bytes are 24 characters, 32 bytes
    // are 44. A trailing ":" leaves an empty last item, which cannot have the wanted length.
    auto key = Base64Decode(one, Base64Alphabet::Standard, true);
    if (!key || key->size() != want) return false;
    ++keys;
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  return keys == 1 || method != "2022-blake3-chacha20-poly1305";
}

// Exact case, whereas the older ciphers in knownCipher are matched without regard to it. A 2022
// name in capitals therefore counts as an unknown cipher.
bool is2022(std::string_view method) {
  return oneOf(method, {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"});
}

bool knownCipher(std::string_view method) {
  if (is2022(method)) return true;
  static constexpr std::string_view kAEAD[] = {"aes-128-gcm",
                                               "aead_aes_128_gcm",
                                               "aes-256-gcm",
                                               "aead_aes_256_gcm",
                                               "chacha20-poly1305",
                                               "aead_chacha20_poly1305",
                                               "chacha20-ietf-poly1305",
                                               "xchacha20-poly1305",
                                               "aead_xchacha20_poly1305",
                                               "xchacha20-ietf-poly1305"};
  return std::any_of(std::begin(kAEAD), std::end(kAEAD), [&](std::string_view c) { return iequals(method, c); });
}

// ---- xhttp "extra": read into the engine's settings record, whose types it enforces ----

// Go's whole-text integer reading (a sign allowed), within 64 bits.
bool parseInt(std::string_view s, int64_t& v) {
  // std::from_chars takes a leading minus but not a plus, so the plus is removed by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12ab" fails although 12 was read. v may already hold that
  // prefix then, so callers must not use it after a false.
  return ec == std::errc() && p == s.data() + s.size();
}

// Once filled by readRange, from is never greater than to. Both zero stands for "not set" as well
// as for an explicit 0.
struct Range {
  int32_t from = 0, to = 0;
  bool zero() const { return from == 0 && to == 0; }
};

// An integer range: a number, or a text "5", "1-2", "-3-4", or "" (nothing).
bool readRange(const Json& v, Range& r) {
  int64_t a = 0, b = 0;
  // Null and the empty text succeed without touching r, so the caller's earlier value, normally 0
  // and 0, remains.
  if (v.is_null()) return true;
  if (v.is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative when read as int64_t (2^64-1 would
    // become -1) and slip through the next test; capping it keeps it out of range.
    int64_t n = v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX ? INT64_MAX : v.get<int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return false;
    a = b = n;
  } else if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    if (s.empty()) return true;
    if (!parseInt(s, a)) {
      // A leading dash is a sign, so the search for the separator starts after it: "-3-4" splits
      // at index 2 into -3 and 4, "1-2" at index 1 into 1 and 2.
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
  // The ends are put in order after the cut to 32 bits: "7-2" becomes 2 and 7. Callers depend on
  // this when they test only from for a lower bound or only to for being positive.
  r.from = std::min(l, h);
  r.to = std::max(l, h);
  return true;
}

// Null fits, since it leaves the field unset; fractions, texts and booleans do not. Used for plain
// integer fields, where a range text is not allowed.
bool fitsInt(const Json& v, int64_t lo, int64_t hi) {
  if (v.is_null()) return true;
  if (!v.is_number_integer()) return false;
  // A non-negative value can only break the upper bound, as long as lo is not above 0 and hi is
  // not negative; both hold for the callers here.
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(hi);
  int64_t n = v.get<int64_t>();
  return n >= lo && n <= hi;
}

bool textOrNull(const Json& v) { return v.is_null() || v.is_string(); }
bool boolOrNull(const Json& v) { return v.is_null() || v.is_boolean(); }

// Null, or an object whose values are all texts or nulls. Only the values are looked at, not the
// keys.
bool textMap(const Json& v) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return std::all_of(v.begin(), v.end(), [](const Json& e) { return textOrNull(e); });
}

// Whether a key names the field, as the engine's JSON reader matches keys: without regard to ASCII
// case. The names are lower case.
bool keyIs(std::string_view key, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return iequals(key, n); });
}

// Null and other types give an empty view, so a null member is judged like a missing one. The view
// points into v.
std::string_view textIn(const Json& v) {
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

// Checks the types inside "xmux" and hands out the two ranges that extraFits must compare with
// each other. Unknown keys are passed over.
bool xmuxFits(const Json& x, Range& connections, Range& concurrency) {
  if (x.is_null()) return true;
  if (!x.is_object()) return false;
  for (auto it = x.begin(); it != x.end(); ++it) {
    const std::string& k = it.key();
    Range r;
    if (iequals(k, "hkeepaliveperiod")) {
      if (!fitsInt(*it, INT64_MIN, INT64_MAX)) return false;
    } else if (keyIs(k,
                     {"maxconcurrency", "maxconnections", "cmaxreusetimes", "hmaxrequesttimes", "hmaxreusablesecs"})) {
      if (!readRange(*it, r)) return false;
      // Both limits are only noted here: members may come in any order, so they cannot be compared
      // until the whole object has been read.
      if (iequals(k, "maxconnections")) connections = r;
      if (iequals(k, "maxconcurrency")) concurrency = r;
    }
  }
  return true;
}

// The texts of "extra" whose values the engine checks, as read in one pass.
struct ExtraTexts {
  std::string_view paddingPlacement, paddingMethod, uplinkPlacement, uplinkMethod, sessionPlacement, seqPlacement,
      sessionTable;
};

// Reads one member of "extra" into the engine's settings record: false when its value does not fit
// the field's type.
bool extraMemberFits(const std::string& k, const Json& v, std::string_view mode, ExtraTexts& t, Range& padding,
                     Range& sessionLength, Range& connections, Range& concurrency) {
  if (keyIs(k, {"host", "path", "mode", "xpaddingkey", "xpaddingheader", "xpaddingplacement", "xpaddingmethod",
                "uplinkhttpmethod", "sessionidplacement", "sessionidkey", "sessionidtable", "seqplacement", "seqkey",
                "uplinkdataplacement", "uplinkdatakey"})) {
    // The type is checked for all these names, but only the texts with a fixed set of values, or
    // with a tie to another member, are kept for extraFits. An inner "mode" is not kept: the
    // checks use the outer one.
    if (!textOrNull(v)) return false;
    if (iequals(k, "xpaddingplacement")) t.paddingPlacement = textIn(v);
    else if (iequals(k, "xpaddingmethod")) t.paddingMethod = textIn(v);
    else if (iequals(k, "uplinkdataplacement")) t.uplinkPlacement = textIn(v);
    else if (iequals(k, "uplinkhttpmethod")) t.uplinkMethod = textIn(v);
    else if (iequals(k, "sessionidplacement")) t.sessionPlacement = textIn(v);
    else if (iequals(k, "seqplacement")) t.seqPlacement = textIn(v);
    else if (iequals(k, "sessionidtable")) t.sessionTable = textIn(v);
    return true;
  }
  if (keyIs(k, {"xpaddingobfsmode", "nogrpcheader", "nosseheader"})) return boolOrNull(v);
  if (iequals(k, "xpaddingbytes")) return readRange(v, padding);
  if (iequals(k, "sessionidlength")) return readRange(v, sessionLength);
  if (keyIs(k, {"uplinkchunksize", "scmaxeachpostbytes", "scminpostsintervalms", "scstreamupserversecs"})) {
    // The range is read for its form alone; its value is thrown away.
    Range r;
    return readRange(v, r);
  }
  if (iequals(k, "scmaxbufferedposts")) return fitsInt(v, INT64_MIN, INT64_MAX);
  if (iequals(k, "servermaxheaderbytes")) return fitsInt(v, 0, INT32_MAX);  // negative is refused too
  if (iequals(k, "headers")) {
    if (!textMap(v)) return false;
    if (v.is_object()) {
      for (auto h = v.begin(); h != v.end(); ++h) {
        // A "Host" entry in any spelling is refused, whatever its value, even null.
        if (iequals(h.key(), "host")) return false;
      }
    }
    return true;
  }
  if (iequals(k, "xmux")) return xmuxFits(v, connections, concurrency);
  // The content of the object is not examined here; an object is refused only when the outer mode
  // is exactly "stream-one".
  if (iequals(k, "downloadsettings")) return v.is_null() || (v.is_object() && mode != "stream-one");
  // A key that none of the branches names does not make "extra" unfit.
  return true;
}

// Whether the engine builds XHTTP settings whose "extra" is this value, the link's mode given (the
// engine keeps the outer mode, host and path over those inside).
bool extraFits(const Json& extra, std::string_view mode) {
  if (extra.is_null()) return true;
  if (!extra.is_object()) return false;
  ExtraTexts t;
  Range padding, sessionLength, connections, concurrency;
  // Everything is read before any value is judged, because the checks below tie members to each
  // other and to the mode, and must not depend on the order of keys.
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (!extraMemberFits(it.key(), *it, mode, t, padding, sessionLength, connections, concurrency)) return false;
  }
  // Unset or 0 is accepted, "100-1000" as well, but "0-100" is not: it is not all zero, and its
  // lower end is 0.
  if (!padding.zero() && (padding.from <= 0 || padding.to <= 0)) return false;
  if (!oneOf(t.paddingPlacement, {"", "cookie", "header", "query", "queryInHeader"})) return false;
  if (!oneOf(t.paddingMethod, {"", "repeat-x", "tokenish"})) return false;
  if (oneOf(t.uplinkPlacement, {"cookie", "header"})) {
    // Data carried in a cookie or header needs the mode to be spelled out as "packet-up"; an empty
    // or "auto" mode is not enough.
    if (mode != "packet-up") return false;
  } else if (!oneOf(t.uplinkPlacement, {"", "auto", "body"})) {
    return false;
  }
  if (iequals(t.uplinkMethod, "get") && mode != "packet-up") return false;
  if (!oneOf(t.sessionPlacement, {"", "path", "cookie", "header", "query"})) return false;
  if (!oneOf(t.seqPlacement, {"", "path", "cookie", "header", "query"})) return false;
  // A table for session ids needs a length of at least 1 beside it. A missing length leaves from
  // at 0 and is refused.
  if (!t.sessionTable.empty() && sessionLength.from <= 0) return false;
  // The two limits exclude each other: 4 connections with a concurrency of "8-16" is refused, 4
  // with 0 is fine. Testing to is enough, as it is the larger end.
  if (connections.to > 0 && concurrency.to > 0) return false;
  return true;
}

// ---- the rules, in the order the engine meets them ----

// The facts with the words the engine reads without regard to case sorted out once.
struct Seen {
  // A reference, so a Seen must not outlive the facts it was made from.
  const OutboundFacts& f;
  std::string_view transport;
  Security security;
  bool vless, ss, hysteria;
  bool reality() const { return security == Security::Reality; }
  bool tls() const { return security == Security::TLS; }
};

// One line of a table: breaks returns true when the outbound violates the rule. It is a plain
// function pointer, so the lambdas in the tables cannot capture anything and get all they need
// through Seen.
struct Rule {
  bool (*breaks)(const Seen&);
  const char* reason;
};

// Every checked outbound.
const Rule kCommon[] = {
    {[](const Seen& s) { return s.f.malformed; }, "настройка профиля неверного вида"},
    {[](const Seen& s) { return s.transport == "removed"; }, "транспорт HTTP/2, HTTP/3 и QUIC убран из ядра"},
    {[](const Seen& s) { return s.transport.empty(); }, "ядро не знает такого транспорта"},
    {[](const Seen& s) { return s.security == Security::XTLS; }, "устаревший XTLS ядро больше не поддерживает"},
    {[](const Seen& s) { return s.security == Security::Unknown; }, "ядро не знает такого вида защиты"},
};

// Runs only when the security is REALITY. The missing key stands before the malformed one, since
// an empty key would fail validPublicKey too and get the less helpful message.
const Rule kReality[] = {
    {[](const Seen& s) {
       return !oneOf(s.transport, {"tcp", "splithttp", "grpc"});
     },
     "REALITY работает только поверх RAW, XHTTP и gRPC"},
    {[](const Seen& s) { return !s.f.hasReality || s.f.publicKey.empty(); }, "у REALITY нет открытого ключа"},
    {[](const Seen& s) { return !validPublicKey(s.f.publicKey); }, "открытый ключ REALITY неверен"},
    {[](const Seen& s) { return !validShortID(s.f.shortId); }, "короткий идентификатор REALITY неверен"},
    {[](const Seen& s) { return !s.f.spiderX.empty() && s.f.spiderX.front() != '/'; },
     "путь spiderX у REALITY должен начинаться с «/»"},
    {[](const Seen& s) {
       const std::string_view fp = s.f.fingerprint;
       // "hellogolang" is in the list of known names and has to be ruled out separately here; the
       // TLS table accepts it.
       return iequals(fp, "unsafe") || iequals(fp, "hellogolang") || !knownFingerprint(fp);
     },
     "ядро не знает такого отпечатка TLS"},
    {[](const Seen& s) { return s.f.serverName.empty(); },
     "у REALITY не указано имя сервера (sni): сервер примет клиента за сканер"},
};

// Runs only when the security is TLS. Unlike REALITY it lets "unsafe" through, a name that
// knownFingerprint does not contain.
const Rule kTLS[] = {
    {[](const Seen& s) { return !iequals(s.f.fingerprint, "unsafe") && !knownFingerprint(s.f.fingerprint); },
     "ядро не знает такого отпечатка TLS"},
    {[](const Seen& s) { return s.f.allowInsecure || s.f.insecureUnpinned; }, "сертификат сервера нельзя проверить"},
    {[](const Seen& s) { return !s.f.pinned.empty() && !validPins(s.f.pinned); },
     "отпечаток сертификата сервера неверен"},
};

const Rule kVless[] = {
    {[](const Seen& s) { return !validUserID(s.f.id); }, "идентификатор пользователя VLESS неверен"},
    {[](const Seen& s) {
       return !oneOf(s.f.flow, {"", "xtls-rprx-vision", "xtls-rprx-vision-udp443"});
     },
     "ядро не знает такого режима flow"},
    {[](const Seen& s) { return !validEncryption(s.f.encryption); }, "ядро не знает такого шифрования VLESS"},
};

// Runs whenever the outbound has an xhttpSettings object, whichever transport it names. The mode
// is checked before "extra", whose own checks depend on it.
const Rule kXhttp[] = {
    {[](const Seen& s) {
       return !oneOf(s.f.mode, {"", "auto", "packet-up", "stream-up", "stream-one"});
     },
     "ядро не знает такого режима XHTTP"},
    {[](const Seen& s) { return s.f.extra != nullptr && !extraFits(*s.f.extra, s.f.mode); },
     "дополнительные настройки XHTTP (extra) неверны"},
};

// The cipher comes first, because the key length checked in the last rule follows from it; the
// empty password comes before that rule to get its own message.
const Rule kShadowsocks[] = {
    {[](const Seen& s) { return !knownCipher(s.f.method); }, "ядро не поддерживает такой метод шифрования Shadowsocks"},
    {[](const Seen& s) { return s.f.password.empty(); }, "у Shadowsocks пустой пароль"},
    {[](const Seen& s) { return is2022(s.f.method) && !validKey2022(s.f.method, s.f.password); },
     "ключ Shadowsocks 2022 неверной длины или не в base64"},
};

const Rule kHysteria[] = {
    {[](const Seen& s) { return !s.tls(); }, "Hysteria2 без TLS не работает"},
    {[](const Seen& s) { return !s.f.hopPorts.empty() && !ValidPortList(s.f.hopPorts); },
     "порты для смены у Hysteria2 неверны"},
    {[](const Seen& s) {
       // The engine reads the interval as a range of seconds and takes none shorter than 5.
       if (s.f.hopInterval.empty()) return false;
       // The text is wrapped in a Json string to reuse readRange, so "30" and "5-10" both work.
       // "3-10" is refused for its lower end; an end equal to 0 is exempt from the minimum.
       Range r;
       return !readRange(Json(std::string(s.f.hopInterval)), r) || (r.from != 0 && r.from < 5) ||
              (r.to != 0 && r.to < 5);
     },
     "интервал смены портов у Hysteria2 неверен"},
};

// The reason of the first rule of the table that the outbound breaks, or none.
template <size_t N>
const char* firstBroken(const Rule (&table)[N], const Seen& s) {
  // Later rules are not evaluated once one is broken, so a rule may count on the rows above it
  // having held.
  for (const Rule& r : table) {
    if (r.breaks(s)) return r.reason;
  }
  return nullptr;
}

// ---- reading a stored outbound ----

// A text member; one of another type (null aside) marks the whole as malformed.
void textOf(const Json& parent, const char* key, std::string_view& out, bool& malformed) {
  // A missing member or a null leaves out as it was, so defaults in the facts survive. The view
  // written to out points into the Json string and is valid only while that value lives unchanged.
  if (!parent.is_object()) return;
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return;
  if (it->is_string()) {
    out = it->get_ref<const std::string&>();
  } else {
    malformed = true;
  }
}

// A member of another type is treated as missing, not as malformed, unlike a text member in
// textOf.
const Json* objectAt(const Json& parent, const char* key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  return it != parent.end() && it->is_object() ? &*it : nullptr;
}

// The one element of an array member (the engine takes exactly one server and one user).
const Json* onlyElement(const Json& parent, const char* key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  // None or several elements give null just like a wrong type; for vless and shadowsocks factsOf
  // turns that into a malformed outbound.
  if (it == parent.end() || !it->is_array() || it->size() != 1 || !(*it)[0].is_object()) return nullptr;
  return &(*it)[0];
}

}  // namespace

// Tells whether the Vision flow can be used with this combination. Working VLESS encryption is
// enough by itself on any transport; otherwise it takes tcp with TLS or REALITY. "none" has to be
// excluded first, because validEncryption accepts it.
bool VisionFits(std::string_view network, std::string_view security, std::string_view encryption) {
  if (!encryption.empty() && encryption != "none" && validEncryption(encryption)) return true;
  const Security sec = securityOf(security);
  return transport(network) == "tcp" && (sec == Security::TLS || sec == Security::Reality);
}

// Accepts one port or a comma-separated list of ports and ranges, such as "443, 8000-8100". At
// least one item must be present: empty items are skipped, and a text of commas alone gives false.
bool ValidPortList(std::string_view ports) {
  int64_t n = 0;
  // A text that is a single integer is settled here: "443" passes, "70000" and "-5" fail at once.
  // Anything else, even " 443" with its blank, goes through the list.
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
    } else if (!parseInt(one.substr(0, dash), a) || !parseInt(one.substr(dash + 1), b) || a < 0 || a > b || b > 65535) {
      return false;
    }
    any = true;
  }
  return any;
}

// Expects facts filled by factsOf or by the caller, and returns the message for the user. Empty
// means that no rule was broken, or that the protocol is not one of those checked.
std::string Refusal(const OutboundFacts& f) {
  if (!checked(f)) return {};
  // Transport and security are normalised once here, so the rules compare short fixed names
  // instead of the raw text.
  const Seen seen{f,
                  transport(f.network),
                  securityOf(f.security),
                  f.protocol == "vless",
                  f.protocol == "shadowsocks",
                  f.protocol == "hysteria"};
  // The tables in the order the engine meets them: the stream first, then the protocol's settings.
  const char* reason = firstBroken(kCommon, seen);
  // Each step runs only while no reason is found, which keeps the earliest one. Security has a
  // single value, so at most one of the REALITY and TLS tables applies.
  if (!reason && seen.reality()) reason = firstBroken(kReality, seen);
  if (!reason && seen.tls()) reason = firstBroken(kTLS, seen);
  if (!reason && seen.vless) reason = firstBroken(kVless, seen);
  if (!reason && f.hasXhttp) reason = firstBroken(kXhttp, seen);
  if (!reason && seen.ss) reason = firstBroken(kShadowsocks, seen);
  if (!reason && seen.hysteria) reason = firstBroken(kHysteria, seen);
  return reason ? std::string(reason) : std::string();
}

namespace {

// ---- the same reading over compact text ----

// Compact JSON text without escapes, as a tree of views into it: enough for factsOf, at the cost
// of one array of nodes instead of an allocation per value.
class TextTree {
 public:
  struct Node {
    char kind = 0;  // '{', '[', '"', 'b' (true or false), '0' (a number), 'n' (null)
    bool truth = false;
    std::string_view key, text;
    const Node* first = nullptr;  // the first member or element
    const Node* next = nullptr;   // the next member or element of the parent
    size_t size = 0;              // members or elements
  };

  // False for anything but such text (blanks, escapes, fractions), or nesting past kMaxJsonDepth.
  bool read(std::string_view t) {
    // Real outbounds are a few hundred bytes; a huge one is left to the tree rather than given an
    // array sized by its length.
    if (t.size() > kMaxText) return false;
    // The state is reset, so one tree can read several texts; nodes taken from an earlier read are
    // invalid afterwards. The nodes view the text without owning it.
    t_ = t;
    i_ = 0;
    nodes_.clear();
    nodes_.reserve(t.size() + 1);  // every node takes at least one byte: the array never moves
    // The second test refuses anything left after the value, such as "{}x".
    return value(0) != nullptr && i_ == t_.size();
  }
  // Call only after read returned true: after a failure the array may be empty or hold a
  // half-built tree.
  const Node& root() const { return nodes_.front(); }

 private:
  static constexpr size_t kMaxText = 64 << 10;
  // Moves i_ past w when the text continues with it and leaves i_ alone otherwise. w must not be
  // empty, since its first byte is read.
  bool lit(std::string_view w) {
    // Most tries fail at the first byte: no call for those.
    if (i_ >= t_.size() || t_[i_] != w[0] || t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool str(std::string_view& out) {
    if (!lit("\"")) return false;
    const size_t from = i_;
    while (i_ < t_.size() && t_[i_] != '"') {
      // A backslash means that the text would differ from its raw bytes, which a view cannot
      // express. Control bytes are not allowed inside JSON strings either.
      if (t_[i_] == '\\' || static_cast<unsigned char>(t_[i_]) < 0x20) return false;
      ++i_;
    }
    if (i_ == t_.size()) return false;
    out = t_.substr(from, i_ - from);
    ++i_;
    return true;
  }
  // Reads one value at i_ by recursive descent and returns its node, or null on any error. i_ and
  // the array are not rolled back, so a null must end the whole read.
  Node* value(size_t depth) {
    // The capacity test guards the pointers between nodes: one more append at full capacity would
    // move the array and leave them all dangling.
    if (depth > kMaxJsonDepth || i_ >= t_.size() || nodes_.size() == nodes_.capacity()) return nullptr;
    nodes_.emplace_back();
    // The pointer is held while the children are appended below, which is only possible because
    // the array does not move.
    Node* n = &nodes_.back();
    const char c = t_[i_];
    if (c == '{' || c == '[') {
      n->kind = c;
      ++i_;
      const char close = c == '{' ? '}' : ']';
      if (i_ < t_.size() && t_[i_] == close) {
        ++i_;
        return n;
      }
      Node* last = nullptr;
      do {
        std::string_view key;
        if (c == '{' && (!str(key) || !lit(":"))) return nullptr;
        // After a comma a value must follow: in "[1,]" this call meets "]", finds no digits and
        // fails.
        Node* child = value(depth + 1);
        if (child == nullptr) return nullptr;
        child->key = key;
        (last ? last->next : n->first) = child;
        last = child;
        ++n->size;
      } while (lit(","));
      return lit(std::string_view(&close, 1)) ? n : nullptr;
    }
    if (c == '"') {
      n->kind = '"';
      return str(n->text) ? n : nullptr;
    }
    if (lit("true") || lit("false")) {
      n->kind = 'b';
      // Told apart by the last two letters read: "true" ends in "ue", "false" in "se".
      n->truth = t_[i_ - 1] == 'e' && t_[i_ - 2] == 'u';
      return n;
    }
    if (lit("null")) {
      n->kind = 'n';
      return n;
    }
    const size_t from = i_;
    if (t_[i_] == '-') ++i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    // Refuses both "no digits at all" and a lone minus. A fraction such as 1.5 stops at the dot,
    // which then fails as a missing comma or closing bracket.
    if (i_ == from || t_[i_ - 1] == '-') return nullptr;
    n->kind = '0';
    return n;
  }

  std::string_view t_;
  size_t i_ = 0;
  std::vector<Node> nodes_;
};

using TextNode = TextTree::Node;

// From here on the helpers come in pairs, one for Json and one for TextNode, with the same
// meaning. The factsOf template picks between them by overload, so a new helper needs both forms,
// declared before the template.
bool isObject(const Json& j) { return j.is_object(); }
bool isObject(const TextNode& n) { return n.kind == '{'; }

// The member key of an object; the first one when the text repeats it.
const TextNode* member(const TextNode& parent, std::string_view key) {
  if (parent.kind != '{') return nullptr;
  for (const TextNode* c = parent.first; c != nullptr; c = c->next) {
    // Keys are compared exactly, byte for byte. A linear search suffices for the small objects
    // here.
    if (c->key == key) return c;
  }
  return nullptr;
}

void textOf(const TextNode& parent, const char* key, std::string_view& out, bool& malformed) {
  const TextNode* m = member(parent, key);
  if (m == nullptr || m->kind == 'n') return;
  if (m->kind == '"') {
    out = m->text;
  } else {
    malformed = true;
  }
}

const TextNode* objectAt(const TextNode& parent, const char* key) {
  const TextNode* m = member(parent, key);
  return m != nullptr && m->kind == '{' ? m : nullptr;
}

const TextNode* onlyElement(const TextNode& parent, const char* key) {
  const TextNode* m = member(parent, key);
  // first is not null once size is 1, so it can be read without a further test.
  if (m == nullptr || m->kind != '[' || m->size != 1 || m->first->kind != '{') return nullptr;
  return m->first;
}

bool has(const Json& j, const char* key) { return j.contains(key); }
bool has(const TextNode& n, const char* key) { return member(n, key) != nullptr; }

// A missing member keeps the default. A present one that is not a boolean gives false and does not
// mark the outbound as malformed.
void boolAt(const Json& parent, const char* key, bool& out) {
  if (auto it = parent.find(key); it != parent.end()) out = it->is_boolean() && it->get<bool>();
}
void boolAt(const TextNode& parent, const char* key, bool& out) {
  if (const TextNode* m = member(parent, key)) out = m->kind == 'b' && m->truth;
}

void extraOf(const Json& x, OutboundFacts& f) {
  // Only the address is kept; extraFits reads the value later, so the Json must still be alive
  // when Refusal runs. A null "extra" gives a pointer to a null value, which extraFits accepts.
  if (auto it = x.find("extra"); it != x.end()) f.extra = &*it;
}
// The text form has no tree to point at: CheckCompact leaves such an outbound to the tree.
void extraOf(const TextNode&, OutboundFacts&) {}

// The reading of FactsOf, for the value as a tree (Json) and as compact text (TextTree::Node).
template <class N>
OutboundFacts factsOf(const N& o, const N& none) {
  OutboundFacts f;
  // Something other than an object gives empty facts without a protocol, and Refusal then has
  // nothing to check.
  if (!isObject(o)) return f;
  bool& bad = f.malformed;
  textOf(o, "protocol", f.protocol, bad);
  if (!checked(f)) return f;

  const N* settings = objectAt(o, "settings");
  // An absent settings object is replaced by an empty one, so the branches below need no null
  // test. For vless and shadowsocks it leads to malformed, as neither a server nor a user is
  // found.
  const N& set = settings != nullptr ? *settings : none;
  if (f.protocol == "vless") {
    const N* user = nullptr;
    // Two layouts are read: the flat one with "address" directly in settings, and the nested one
    // with exactly one server holding exactly one user. The flat one wins if both are there.
    if (has(set, "address")) {
      user = &set;
    } else if (const N* server = onlyElement(set, "vnext")) {
      user = onlyElement(*server, "users");
    }
    if (user == nullptr) {
      bad = true;
    } else {
      textOf(*user, "id", f.id, bad);
      textOf(*user, "flow", f.flow, bad);
      textOf(*user, "encryption", f.encryption, bad);
    }
  } else if (f.protocol == "shadowsocks") {
    const N* server = has(set, "address") ? &set : onlyElement(set, "servers");
    if (server == nullptr) {
      bad = true;
    } else {
      textOf(*server, "method", f.method, bad);
      textOf(*server, "password", f.password, bad);
    }
  }

  const N* stream = objectAt(o, "streamSettings");
  if (stream == nullptr) return f;
  textOf(*stream, "network", f.network, bad);
  textOf(*stream, "security", f.security, bad);
  // Read only when the security matches, so leftover settings of the other kind cannot fill the
  // shared serverName and fingerprint. security must have been read before this line.
  if (const N* r = objectAt(*stream, "realitySettings"); r != nullptr && securityOf(f.security) == Security::Reality) {
    f.hasReality = true;
    textOf(*r, "serverName", f.serverName, bad);
    textOf(*r, "publicKey", f.publicKey, bad);
    std::string_view password;
    textOf(*r, "password", password, bad);
    // A non-empty "password" takes the place of "publicKey"; an empty or missing one leaves the
    // key as read.
    if (!password.empty()) f.publicKey = password;
    textOf(*r, "shortId", f.shortId, bad);
    textOf(*r, "fingerprint", f.fingerprint, bad);
    textOf(*r, "spiderX", f.spiderX, bad);
  }
  if (const N* t = objectAt(*stream, "tlsSettings"); t != nullptr && securityOf(f.security) == Security::TLS) {
    textOf(*t, "serverName", f.serverName, bad);
    textOf(*t, "fingerprint", f.fingerprint, bad);
    textOf(*t, "pinnedPeerCertSha256", f.pinned, bad);
    boolAt(*t, "allowInsecure", f.allowInsecure);
  }
  if (const N* x = objectAt(*stream, "xhttpSettings"); x != nullptr) {
    f.hasXhttp = true;
    textOf(*x, "mode", f.mode, bad);
    extraOf(*x, f);
  }
  if (const N* mask = objectAt(*stream, "finalmask")) {
    if (const N* quic = objectAt(*mask, "quicParams")) {
      if (const N* hop = objectAt(*quic, "udpHop")) {
        textOf(*hop, "ports", f.hopPorts, bad);
        textOf(*hop, "interval", f.hopInterval, bad);
      }
    }
  }
  return f;
}

}  // namespace

// The result points into o, both its texts and extra, so o must stay alive and unchanged while the
// facts are used. Do not keep the result of a call on a temporary.
OutboundFacts FactsOf(const Json& o) {
  static const Json kNone = Json::object();
  return factsOf(o, kNone);
}

// Returns whether the text could be judged at all, not whether the outbound is good. On false,
// reason is untouched and the caller has to parse the text and use CheckOutbound; on true, an
// empty reason means no objection.
bool CheckCompact(std::string_view text, std::string& reason) {
  TextTree tree;
  if (!tree.read(text)) return false;
  const TextNode& o = tree.root();
  if (const TextNode* stream = objectAt(o, "streamSettings")) {
    // The rules for "extra" need a Json value to walk through, so its mere presence, even as null,
    // hands the outbound back to the caller.
    if (const TextNode* x = objectAt(*stream, "xhttpSettings"); x != nullptr && member(*x, "extra") != nullptr) {
      return false;
    }
  }
  // A node of kind '{' without children is the text form of an empty object.
  static const TextNode kNone{'{'};
  // The facts view the caller's text and are used up within this expression; what remains is an
  // owned string, so the tree can go at the end of the function.
  reason = Refusal(factsOf(o, kNone));
  return true;
}

// The facts are consumed before the call returns, so a temporary Json is fine here, unlike with
// FactsOf.
std::string CheckOutbound(const Json& o) { return Refusal(FactsOf(o)); }

}  // namespace tervik::core
