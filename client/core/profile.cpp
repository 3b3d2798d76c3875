#include "client/core/profile.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <ostream>
#include <tuple>

#include "client/core/base64.h"
#include "client/core/outbound_check.h"
#include "client/core/url.h"
#include "client/net/text.h"

namespace tervik::core {

namespace {

// A VLESS server on one of these ports is an exit country.
constexpr std::array<int, 2> kExitPorts = {9443, 9543};

constexpr std::string_view kSeparator = " \xC2\xB7 ";  // blank, middle dot, blank

// The port as a number, 0 when absent, not a number or not a TCP/UDP port.
int parsePort(std::string_view s) {
  if (s.empty()) return 0;
  unsigned long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return 0;
  return static_cast<int>(v);
}

// Errors about a link carry no piece of it. The scheme is named only when it is a share-link
// scheme: a link without "://" makes the text before its first ":" (a user id, say) the scheme.
std::string_view schemeForError(std::string_view scheme) {
  static constexpr std::string_view kKnown[] = {"vless",    "vmess",     "ss",  "ssr", "trojan",
                                                "hysteria", "hysteria2", "hy2", "tuic"};
  for (std::string_view k : kKnown)
    if (scheme == k) return k;
  return {};
}

// The JSON reader's message without the input it quotes ("; last read: '...'"): the extra value
// may carry secrets of its own. Where and what kind of error stay, and the reader's own name of the
// token it expected.
std::string withoutInput(const std::string& what) {
  constexpr std::string_view kRead = "; last read: '";
  size_t at = what.find(kRead);
  if (at == std::string::npos) return what;
  static constexpr std::string_view kExpected[] = {"string literal",
                                                   "number literal",
                                                   "true literal",
                                                   "false literal",
                                                   "null literal",
                                                   "'['",
                                                   "'{'",
                                                   "']'",
                                                   "'}'",
                                                   "':'",
                                                   "','",
                                                   "end of input",
                                                   "'[', '{', or a literal"};
  std::string out = what.substr(0, at);
  for (std::string_view e : kExpected) {
    std::string tail = "; expected " + std::string(e);
    if (what.size() >= at + kRead.size() + tail.size() && std::string_view(what).ends_with("'" + tail)) {
      return out + tail;
    }
  }
  return out;
}

// The "extra" query value as a JSON value, read as outside input. Copying and writing JSON recurse
// once per level; real settings nest a few levels, and a deep text from a subscription must not be
// able to overflow a thread's stack (1 MiB on Windows). The engine reads its numbers as integers, so
// one written 1e3 or 1000.0 is kept as the integer it is.
Result<Json> parseExtra(const std::string& text) {
  constexpr size_t kMaxExtraDepth = 100;  // the documents that carry it stay within kMaxJsonDepth
  static_assert(kMaxExtraDepth + 16 <= kMaxJsonDepth);
  auto j = ParseBounded(text, kMaxExtraDepth, Numbers::WholeAsIntegers);
  if (j.ok()) return j;
  std::string what = j.error().text();
  if (size_t close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
    what.erase(0, close + 2);
  }
  return Error::New(withoutInput(what));
}

// Runs of outbound text common to most profiles, each stored as one byte below 0x20 (compact JSON
// never holds such a byte raw: control characters inside texts are escaped). The link parser
// writes the codes directly; any other text is packed by the longest match at each place.
enum Frag : char {
  kVlessHead = 1,
  kPort,
  kUsersId,
  kEncryption,
  kFlow,
  kStreamNetwork,
  kSecurity,
  kReality,
  kPublicKey,
  kShortId,
  kFingerprint,
  kSpiderX,
  kTls,
  kXhttp,
  kMode,
  kSsHead,
  kMethod,
  kPassword,
  kHyHead,
  kHyStream,
  kHyAlpnAuth,
  kHyIdle,
  kHyMask,
  kSsTail,
  kAlpn,
  kTcpValue,
  kRealityValue,
  kTlsValue,
  kNoneValue,
  kChromeValue,
  kVisionValue,
  kFragCount
};
static_assert(kFragCount == 32);

constexpr std::string_view kFragments[kFragCount] = {
    "",
    R"({"protocol":"vless","settings":{"vnext":[{"address":)",
    R"(,"port":)",
    R"(,"users":[{"id":)",
    R"(,"encryption":)",
    R"(,"flow":)",
    R"(}]}]},"streamSettings":{"network":)",
    R"(,"security":)",
    R"(,"realitySettings":{"serverName":)",
    R"(,"publicKey":)",
    R"(,"shortId":)",
    R"(,"fingerprint":)",
    R"(,"spiderX":)",
    R"(,"tlsSettings":{"serverName":)",
    R"(,"xhttpSettings":{"path":)",
    R"(,"mode":)",
    R"({"protocol":"shadowsocks","settings":{"servers":[{"address":)",
    R"(,"method":)",
    R"(,"password":)",
    R"({"protocol":"hysteria","settings":{"address":)",
    R"(,"version":2},"streamSettings":{"network":"hysteria","security":"tls","tlsSettings":{"serverName":)",
    R"(,"alpn":["h3"]},"hysteriaSettings":{"version":2,"auth":)",
    R"(,"udpIdleTimeout":60})",
    R"(,"finalmask":{"udp":[{"type":"salamander","settings":{"password":)",
    R"(}]}})",
    R"(,"alpn":[)",
    R"("tcp")",
    R"("reality")",
    R"("tls")",
    R"("none")",
    R"("chrome")",
    R"("xtls-rprx-vision")",
};

// Appends the compact text of packed bytes.
void unpack(std::string_view packed, std::string& out) {
  size_t from = 0;
  for (size_t i = 0; i < packed.size(); ++i) {
    auto b = static_cast<unsigned char>(packed[i]);
    if (b >= kFragCount) continue;
    out.append(packed.substr(from, i - from));
    out.append(kFragments[b]);
    from = i + 1;
  }
  out.append(packed.substr(from));
}

// Compact text with the runs of kFragments replaced by their codes.
std::string pack(std::string_view text) {
  // Codes by first character, longest first, so the longest run at a place wins.
  static const auto byFirst = [] {
    std::array<std::vector<unsigned char>, 128> t;
    for (unsigned char f = 1; f < kFragCount; ++f) t[static_cast<unsigned char>(kFragments[f][0])].push_back(f);
    for (auto& v : t) {
      std::sort(v.begin(), v.end(),
                [](unsigned char a, unsigned char b) { return kFragments[a].size() > kFragments[b].size(); });
    }
    return t;
  }();
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    bool found = false;
    if (c < 128) {
      for (unsigned char f : byFirst[c]) {
        // The bytes after the first settle most tries without a call (most runs start with ',"').
        std::string_view frag = kFragments[f];
        if (frag.size() > 2 && i + 2 < text.size() && (text[i + 1] != frag[1] || text[i + 2] != frag[2])) continue;
        if (text.substr(i).starts_with(frag)) {
          out.push_back(static_cast<char>(f));
          i += kFragments[f].size();
          found = true;
          break;
        }
      }
    }
    if (!found) out.push_back(text[i++]);
  }
  return out;
}

// Writes compact JSON text as Dump would write it, packed as above: the outbound of a link is written straight
// into its stored form, without a tree (an allocation per key and value, which dominated the cost
// of a large subscription). Keys and fixed texts are written as they stand; they need no escaping.
class Writer {
 public:
  // Writes into out (emptied first), so one buffer serves a run of links.
  Writer(std::string& out, size_t reserve) : out_(out) {
    out_.clear();
    out_.reserve(reserve);
  }
  // Fixed JSON text: punctuation and keys of ours.
  Writer& raw(std::string_view text) {
    out_.append(text);
    return *this;
  }
  Writer& tok(Frag f) {
    out_.push_back(static_cast<char>(f));
    return *this;
  }
  Writer& str(std::string_view s) {
    for (Frag f : {kTcpValue, kRealityValue, kTlsValue, kNoneValue, kChromeValue, kVisionValue}) {
      std::string_view v = kFragments[f];
      if (s.size() + 2 == v.size() && v.substr(1, s.size()) == s) return tok(f);
    }
    AppendJsonString(out_, s);
    return *this;
  }
  Writer& num(int v) {
    char buf[16];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, end);
    return *this;
  }
  Writer& value(const Json& j) {
    out_ += Dump(j);
    return *this;
  }
  std::string& text() { return out_; }

 private:
  std::string& out_;
};

// A builder's result beside the packed text it wrote: why the engine would refuse the outbound or
// it could never work (empty when it can).
struct LinkOutbound {
  std::string unusable;
};

bool truthy(std::string_view v) { return v == "1" || v == "true" || v == "True" || v == "TRUE"; }

// The link asks to skip the certificate check: the engine no longer can, so it works only with a
// pinned certificate.
bool insecureAsked(const Query& q) { return truthy(q.get("insecure")) || truthy(q.get("allowInsecure")); }

// Writes the items of a comma-separated text as a JSON array of texts (pieces are not trimmed).
void strList(Writer& w, std::string_view list) {
  w.raw("[");
  for (bool first = true;; first = false) {
    size_t comma = list.find(',');
    if (!first) w.raw(",");
    w.str(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  w.raw("]");
}

// The certificate pin and the names to verify it by, inside tlsSettings.
void certChecks(Writer& w, const std::string& pins, const std::string& names) {
  if (!pins.empty()) w.raw(R"(,"pinnedPeerCertSha256":)").str(pins);
  if (!names.empty()) w.raw(R"(,"verifyPeerCertByName":)").str(names);
}

// Path and host of the ws and httpupgrade transports, each only when the link gives it.
void pathAndHost(Writer& w, const char* key, const Query& q) {
  const std::string& path = q.get("path");
  const std::string& host = q.get("host");
  if (path.empty() && host.empty()) return;
  w.raw(key);
  const char* sep = "";
  if (!path.empty()) {
    w.raw(R"("path":)").str(path);
    sep = ",";
  }
  if (!host.empty()) w.raw(sep).raw(R"("host":)").str(host);
  w.raw("}");
}

// The settings object of the link's transport, for those whose link keys the engine has fields for.
void transportSettings(Writer& w, const std::string& network, const Query& q) {
  if (network == "ws") {
    pathAndHost(w, R"(,"wsSettings":{)", q);
  } else if (network == "httpupgrade") {
    pathAndHost(w, R"(,"httpupgradeSettings":{)", q);
  } else if (network == "grpc") {
    const std::string& name = q.get("serviceName");
    const std::string& authority = q.get("authority");
    const bool multi = q.get("mode") == "multi";
    if (name.empty() && authority.empty() && !multi) return;
    w.raw(R"(,"grpcSettings":{"serviceName":)").str(name);
    if (!authority.empty()) w.raw(R"(,"authority":)").str(authority);
    if (multi) w.raw(R"(,"multiMode":true)");
    w.raw("}");
  } else if ((network == "tcp" || network == "raw") && q.get("headerType") == "http") {
    // The HTTP disguise of raw TCP: the request's paths and Host values, comma-separated in links.
    w.raw(R"(,"tcpSettings":{"header":{"type":"http","request":{"path":)");
    strList(w, q.getOr("path", "/"));
    if (const auto& host = q.get("host"); !host.empty()) {
      w.raw(R"(,"headers":{"Host":)");
      strList(w, host);
      w.raw("}");
    }
    w.raw("}}}");
  }
}

bool tlsInAnyCase(std::string_view security) {
  return security.size() == 3 && (security[0] | 0x20) == 't' && (security[1] | 0x20) == 'l' &&
         (security[2] | 0x20) == 's';
}

Result<LinkOutbound> vless(const URL& u, const Query& q, const std::string& host, int port, std::string& out) {
  if (u.user.empty()) return Error::New("vless link without id");
  const std::string network = q.getOr("type", "tcp");
  const std::string security = q.getOr("security", "none");
  const std::string encryption = q.getOr("encryption", "none");
  const bool tls = security == "tls";
  const std::string fingerprint = tls || security == "reality" ? q.getOr("fp", "chrome") : std::string();
  // The TLS server name defaults to the host; REALITY's stays as the link gives it.
  const std::string& given = q.get("sni");
  const std::string& sni = tls && given.empty() ? host : given;
  static const std::string kNone;
  const std::string& pins = tls ? q.get("pcs") : kNone;

  // The extra value first: it is the one part that can fail.
  std::optional<Json> extra;
  const bool xhttp = network == "xhttp";
  const std::string mode = xhttp ? q.getOr("mode", "auto") : std::string();
  if (xhttp) {
    if (const auto& e = q.get("extra"); !e.empty()) {
      auto parsed = parseExtra(e);
      if (!parsed) return Error::Wrap("vless extra", parsed.error());
      extra = std::move(*parsed);
    }
  }
  // Vision over anything but TLS or REALITY on raw TCP fails every connection; without the flow the
  // server still takes plain VLESS.
  std::string_view flow = q.get("flow");
  if ((flow == "xtls-rprx-vision" || flow == "xtls-rprx-vision-udp443") && !VisionFits(network, security, encryption)) {
    flow = {};
  }

  OutboundFacts f;
  f.protocol = "vless";
  f.network = network;
  f.security = security;
  f.hasReality = security == "reality";  // the settings object is written for that word alone
  f.serverName = sni;
  f.publicKey = q.get("pbk");
  f.shortId = q.get("sid");
  f.fingerprint = fingerprint;
  f.spiderX = q.get("spx");
  f.pinned = pins;
  // The engine reads the word in any case; only the exact one gets our settings and a pin.
  f.insecureUnpinned = tlsInAnyCase(security) && pins.empty() && insecureAsked(q);
  f.hasXhttp = xhttp;
  f.mode = mode;
  f.extra = extra ? &*extra : nullptr;
  f.id = u.user;
  f.flow = flow;
  f.encryption = encryption;

  Writer w(out, 400 + u.user.size() + host.size() + u.rawQuery.size());
  w.tok(kVlessHead).str(host).tok(kPort).num(port);
  w.tok(kUsersId).str(u.user).tok(kEncryption).str(encryption);
  if (!flow.empty()) w.tok(kFlow).str(flow);
  w.tok(kStreamNetwork).str(network).tok(kSecurity).str(security);
  if (xhttp) {
    w.tok(kXhttp).str(q.getOr("path", "/")).tok(kMode).str(mode);
    if (const auto& h = q.get("host"); !h.empty()) w.raw(R"(,"host":)").str(h);
    if (extra) w.raw(R"(,"extra":)").value(*extra);
    w.raw("}");
  }
  transportSettings(w, network, q);
  if (security == "reality") {
    w.tok(kReality).str(sni);
    w.tok(kPublicKey).str(f.publicKey).tok(kShortId).str(f.shortId);
    w.tok(kFingerprint).str(fingerprint).tok(kSpiderX).str(f.spiderX).raw("}");
  } else if (tls) {
    w.tok(kTls).str(sni);
    w.tok(kFingerprint).str(fingerprint);
    if (const auto& alpn = q.get("alpn"); !alpn.empty()) {
      w.raw(",\"alpn\":");
      strList(w, alpn);
    }
    certChecks(w, pins, q.get("vcn"));
    w.raw("}");
  }
  w.raw("}}");
  return LinkOutbound{Refusal(f)};
}

Result<LinkOutbound> shadowsocks(const URL& u, const Query&, const std::string& host, int port, std::string& out) {
  if (!u.hasUser) return Error::New("ss link without credentials");
  std::string method, password;
  if (u.hasPassword) {
    method = u.user;
    password = u.password;
  } else {
    auto decoded = b64(u.user);
    if (!decoded) return Error::Wrap("ss userinfo", decoded.error());
    size_t colon = decoded->find(':');
    if (colon == std::string::npos) return Error::New("ss userinfo without password");
    method = decoded->substr(0, colon);
    password = decoded->substr(colon + 1);
  }
  OutboundFacts f;
  f.protocol = "shadowsocks";
  f.method = method;
  f.password = password;
  Writer w(out, 160 + host.size() + method.size() + password.size());
  w.tok(kSsHead).str(host).tok(kPort).num(port);
  w.tok(kMethod).str(method).tok(kPassword).str(password).tok(kSsTail);
  return LinkOutbound{Refusal(f)};
}

LinkOutbound hysteria(const URL& u, const Query& q, const std::string& host, int port,
                      const std::string& authorityPorts, std::string& out) {
  // The server checks the whole user information as one secret, "user:pass" included.
  std::string withPassword;
  if (u.hasPassword) withPassword = u.user + ":" + u.password;
  const std::string& auth = u.hasPassword ? withPassword : u.user;
  const std::string& pinned = q.get("pinSHA256");
  const std::string& pins = pinned.empty() ? q.get("pcs") : pinned;
  const std::string& hop = authorityPorts.empty() ? q.get("mport") : authorityPorts;
  static const std::string kNoInterval;
  const std::string& hopEvery = hop.empty() ? kNoInterval : q.get("mportHopInt");
  const std::string security = q.getOr("security", "tls");

  OutboundFacts f;
  f.protocol = "hysteria";
  f.network = "hysteria";
  f.security = security;
  f.pinned = pins;
  f.insecureUnpinned = pins.empty() && insecureAsked(q);
  f.hopPorts = hop;
  f.hopInterval = hopEvery;

  Writer w(out, 400 + host.size() + auth.size());
  w.tok(kHyHead).str(host).tok(kPort).num(port);
  w.tok(kHyStream).str(q.getOr("sni", host));
  certChecks(w, pins, q.get("vcn"));
  w.tok(kHyAlpnAuth).str(auth).tok(kHyIdle);
  const bool salamander = q.get("obfs") == "salamander";
  if (salamander || !hop.empty()) {
    if (salamander) {
      w.tok(kHyMask).str(q.get("obfs-password")).raw("}}]");
    } else {
      w.raw(R"(,"finalmask":{)");
    }
    // Port hopping is read from the mask's QUIC parameters (inside hysteriaSettings it is ignored).
    if (!hop.empty()) {
      w.raw(salamander ? "," : "").raw(R"("quicParams":{"udpHop":{"ports":)").str(hop);
      if (!hopEvery.empty()) w.raw(R"(,"interval":)").str(hopEvery);
      w.raw("}}");
    }
    w.raw("}");
  }
  w.raw("}}");
  return LinkOutbound{Refusal(f)};
}

}  // namespace

Profile Profile::Public() const {
  // Field by field, so the outbound object is never copied only to be dropped.
  Profile p;
  p.ID = ID;
  p.Name = Name;
  p.Title = Title;
  p.Proto = Proto;
  p.Scheme = Scheme;
  p.Host = Host;
  p.Port = Port;
  p.Exit = Exit;
  p.Unusable = Unusable;
  return p;
}

Json ToJson(const Profile& p) {
  Json j = Json::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["title"] = p.Title;
  j["proto"] = p.Proto;
  j["scheme"] = p.Scheme;
  j["host"] = p.Host;
  j["port"] = p.Port;
  j["exit"] = p.Exit;
  if (!p.Unusable.empty()) j["unusable"] = p.Unusable;
  if (!p.Outbound.empty() && !p.Outbound.is_null()) j["outbound"] = p.Outbound.Value();
  return j;
}

void AppendJsonString(std::string& out, std::string_view s) {
  // Most texts need no escape and are valid UTF-8: written as they stand, as Dump would.
  bool plain = true;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || c == '"' || c == '\\' || b >= 0x80) {
      plain = false;
      break;
    }
  }
  if (!plain && net::ValidUTF8(s) == s) {
    plain = true;
    for (char c : s) {
      if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') {
        plain = false;
        break;
      }
    }
  }
  if (plain) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  out += Dump(Json(std::string(s)));
}

void AppendJson(std::string& out, const Profile& p) {
  out.append(R"({"id":)");
  AppendJsonString(out, p.ID);
  out.append(R"(,"name":)");
  AppendJsonString(out, p.Name);
  out.append(R"(,"title":)");
  AppendJsonString(out, p.Title);
  out.append(R"(,"proto":)");
  AppendJsonString(out, p.Proto);
  out.append(R"(,"scheme":)");
  AppendJsonString(out, p.Scheme);
  out.append(R"(,"host":)");
  AppendJsonString(out, p.Host);
  out.append(R"(,"port":)").append(std::to_string(p.Port));
  out.append(p.Exit ? R"(,"exit":true)" : R"(,"exit":false)");
  if (!p.Unusable.empty()) {
    out.append(R"(,"unusable":)");
    AppendJsonString(out, p.Unusable);
  }
  if (!p.Outbound.empty() && !p.Outbound.is_null()) {
    out.append(R"(,"outbound":)");
    p.Outbound.AppendText(out);
  }
  out.push_back('}');
}

EngineOutbound::EngineOutbound(const Json& j) { *this = j; }

EngineOutbound::EngineOutbound(const EngineOutbound& o) { *this = o; }

EngineOutbound& EngineOutbound::operator=(const EngineOutbound& o) {
  if (this == &o) return *this;
  if (o.tree_) {
    *this = *o.tree_;
  } else {
    store(o.packed());
    tree_.reset();
  }
  return *this;
}

EngineOutbound& EngineOutbound::operator=(const Json& j) {
  std::string text = Dump(j);
  tree_.reset();
  setPacked(text == "{}" ? std::string_view() : std::string_view(text));
  return *this;
}

void EngineOutbound::setPacked(std::string_view compact) { store(pack(compact)); }

void EngineOutbound::SetCompact(std::string_view text) {
  tree_.reset();
  setPacked(text == "{}" ? std::string_view() : text);
}

void EngineOutbound::store(std::string_view packed) {
  if (packed.empty()) {
    data_.reset();
    size_ = 0;
    return;
  }
  // Exactly the bytes, no spare room: thousands are kept for the life of the service.
  std::unique_ptr<char[]> d(new char[packed.size()]);
  std::copy(packed.begin(), packed.end(), d.get());
  data_ = std::move(d);
  size_ = static_cast<uint32_t>(packed.size());
}

std::string EngineOutbound::Text() const {
  std::string out;
  AppendText(out);
  return out;
}

void EngineOutbound::AppendText(std::string& out) const {
  if (tree_) {
    out += Dump(*tree_);
  } else if (size_ == 0) {
    out += "{}";
  } else {
    unpack(packed(), out);
  }
}

Json EngineOutbound::Value() const {
  if (tree_) return *tree_;
  if (size_ == 0) return Json::object();
  // Our own text: it parses, within the depth bound it was written under.
  auto j = ParseBounded(Text());
  return j.ok() ? std::move(*j) : Json::object();
}

bool EngineOutbound::empty() const {
  if (tree_) return tree_->empty();
  return size_ == 0 || packed() == "[]";  // no code stands for a text this short
}

bool EngineOutbound::is_null() const {
  if (tree_) return tree_->is_null();
  return packed() == "null";
}

bool EngineOutbound::is_object() const {
  if (tree_) return tree_->is_object();
  if (size_ == 0) return true;
  auto b = static_cast<unsigned char>(data_[0]);
  return (b < kFragCount ? kFragments[b][0] : data_[0]) == '{';
}

bool EngineOutbound::contains(std::string_view key) const {
  if (tree_) return tree_->contains(key);
  return size_ != 0 && is_object() && Value().contains(key);
}

Json& EngineOutbound::tree() {
  if (!tree_) {
    tree_ = std::make_unique<Json>(Value());
    data_.reset();
    size_ = 0;
  }
  return *tree_;
}

bool operator==(const EngineOutbound& a, const EngineOutbound& b) {
  // One text may be packed in more than one way.
  if (!a.tree_ && !b.tree_ && a.packed() == b.packed()) return true;
  return a.Text() == b.Text();
}

void PrintTo(const EngineOutbound& o, std::ostream* os) { *os << o.Text(); }

Profile ProfileFromJson(const Json& j) {
  Profile p;
  if (!j.is_object()) return p;
  Read(j, "id", p.ID);
  Read(j, "name", p.Name);
  Read(j, "title", p.Title);
  Read(j, "proto", p.Proto);
  Read(j, "scheme", p.Scheme);
  Read(j, "host", p.Host);
  Read(j, "port", p.Port);
  Read(j, "exit", p.Exit);
  Read(j, "unusable", p.Unusable);
  if (auto it = j.find("outbound"); it != j.end() && it->is_object()) {
    p.Outbound = *it;
    // A subscription stored before the check, or edited by hand, is checked as it is read.
    if (p.Unusable.empty()) p.Unusable = CheckOutbound(*it);
  }
  return p;
}

std::pair<std::string, std::string> splitName(std::string_view name, std::string_view scheme) {
  size_t at = name.rfind(kSeparator);
  if (at != std::string_view::npos && at > 0) {
    return {std::string(net::TrimSpace(name.substr(0, at))),
            std::string(net::TrimSpace(name.substr(at + kSeparator.size())))};
  }
  std::string proto = "VLESS";
  if (scheme == "ss") {
    proto = "Shadowsocks";
  } else if (scheme == "hysteria2" || scheme == "hy2") {
    proto = "Hysteria";
  }
  return {std::string(name), proto};
}

Result<std::string> b64(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  if (auto r = Base64Decode(s, Base64Alphabet::URLSafe, false)) return r;
  if (auto r = Base64Decode(s, Base64Alphabet::Standard, false)) return r;
  return Error::New("not base64");
}

// Hysteria2 links may give several ports in the authority for port hopping
// ("host:443,20000-30000"). The link is read with its first port; the list is returned for the
// hopping settings. Other links, and an authority that holds no such list, come back as they are.
std::pair<std::string_view, std::string> hopPortsOf(std::string_view link, std::string& rewritten) {
  // Most links are not Hysteria2: the first two letters settle it without a search.
  if (link.size() < 6 || (link[0] | 0x20) != 'h' || (link[1] | 0x20) != 'y') return {link, {}};
  auto schemeIs = [&](std::string_view want) {
    if (link.size() < want.size() + 3 || link.substr(want.size(), 3) != "://") return false;
    for (size_t i = 0; i < want.size(); ++i) {
      if ((link[i] | 0x20) != want[i]) return false;
    }
    return true;
  };
  size_t start = 0;
  if (schemeIs("hy2")) {
    start = 6;
  } else if (schemeIs("hysteria2")) {
    start = 12;
  } else {
    return {link, {}};
  }
  size_t end = start;
  while (end < link.size() && link[end] != '/' && link[end] != '?' && link[end] != '#') ++end;
  std::string_view authority = link.substr(start, end - start);
  size_t at = authority.rfind('@');
  size_t hostFrom = at == std::string_view::npos ? 0 : at + 1;
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon < hostFrom || authority.find(']', colon) != std::string_view::npos) {
    return {link, {}};
  }
  std::string_view ports = authority.substr(colon + 1);
  if (ports.find_first_of(",-") == std::string_view::npos || !ValidPortList(ports)) return {link, {}};
  std::string_view first = ports.substr(0, ports.find_first_of(",-"));
  rewritten.assign(link.substr(0, start + colon + 1)).append(first).append(link.substr(end));
  return {rewritten, std::string(ports)};
}

// What a run of links reuses: the digest context and texts that keep their room between links.
struct LinkParser::Scratch {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  URL url;
  Query query;
  std::string outbound;
  std::string idText;
  ~Scratch() { EVP_MD_CTX_free(ctx); }
};

LinkParser::LinkParser() : s_(std::make_unique<Scratch>()) {}

LinkParser::~LinkParser() = default;

// The first five bytes of SHA-1 as ten lower-case hex digits.
std::string LinkParser::digest(std::string_view text) {
  // Fetched once: an implicit fetch per digest costs more than the digest of a short text itself.
  // The context is not kept per thread: with the static Windows build a thread-local context freed
  // as its thread ends crashes in OpenSSL.
  static EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = s_->ctx;
  if (sha1 == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx, sha1, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, text.data(), text.size()) != 1 || EVP_DigestFinal_ex(ctx, md, &len) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(10, '0');
  for (int i = 0; i < 5; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 15];
  }
  return out;
}

Result<Profile> ParseLink(std::string_view link) { return LinkParser().Parse(link); }

namespace {

// TrimSpace, with no work for a text that starts and ends with a visible ASCII byte (a link cut
// out of a document always does).
std::string_view trim(std::string_view s) {
  auto visible = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x7f; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
  return net::TrimSpace(s);
}

}  // namespace

Result<Profile> LinkParser::Parse(std::string_view link) {
  Profile p;
  if (Error e = ParseInto(link, p); !e.ok()) return e;
  return p;
}

Error LinkParser::ParseInto(std::string_view link, Profile& p) {
  const std::string_view trimmed = trim(link);
  URL& u = s_->url;
  Error parsed = ParseURLInto(trimmed, u);
  // Only a link whose port does not read as one can hold a list of them: the others pay nothing.
  std::string rewritten, hopPorts;
  if (!parsed.ok() || parsePort(u.portView()) == 0) {
    std::string_view text;
    std::tie(text, hopPorts) = hopPortsOf(trimmed, rewritten);
    if (!hopPorts.empty()) parsed = ParseURLInto(text, u);
  }
  if (!parsed.ok()) return parsed;
  Query& q = s_->query;
  q.Assign(u.rawQuery);

  std::string host(u.hostnameView());
  int port = parsePort(u.portView());
  if (host.empty() || port == 0) {
    std::string_view scheme = schemeForError(u.scheme);
    if (scheme.empty()) return Error::New("link without host or port");
    return Error::New(std::string(scheme) + " link without host or port");
  }

  std::string_view frag = u.fragment;
  std::string name(trim(frag.substr(0, frag.find('|'))));

  Result<LinkOutbound> outbound = LinkOutbound{};
  std::string& text = s_->outbound;
  if (u.scheme == "ss") {
    outbound = shadowsocks(u, q, host, port, text);
  } else if (u.scheme == "hy2" || u.scheme == "hysteria2") {
    outbound = hysteria(u, q, host, port, hopPorts, text);
  } else if (u.scheme == "vless") {
    outbound = vless(u, q, host, port, text);
  } else {
    return Error::New("unsupported scheme");
  }
  if (!outbound) return outbound.error();

  if (name.empty()) name = u.scheme + " " + host + ":" + std::to_string(port);

  auto [title, proto] = splitName(name, u.scheme);
  std::string& idText = s_->idText;
  idText.clear();
  idText.append(u.scheme).append("|").append(host).append("|").append(std::to_string(port)).append("|").append(name);
  p.ID = digest(idText);
  p.Name = std::move(name);
  p.Title = std::move(title);
  p.Proto = std::move(proto);
  p.Scheme = u.scheme;
  p.Host = std::move(host);
  p.Port = port;
  p.Exit = u.scheme == "vless" && std::find(kExitPorts.begin(), kExitPorts.end(), port) != kExitPorts.end();
  p.Unusable = std::move(outbound->unusable);
  // Bytes that are not UTF-8 were written as U+FFFD, which can change what a rule of length sees
  // (a VLESS id, an encryption part): such an outbound is judged again as the engine will read it.
  p.Outbound.tree_.reset();
  p.Outbound.store(text);
  if (p.Unusable.empty() && text.find("\xEF\xBF\xBD") != std::string::npos) {
    p.Unusable = CheckOutbound(p.Outbound.Value());
  }
  return {};
}

}  // namespace tervik::core
