#include "client/core/profile.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include "client/core/base64.h"
#include "client/core/url.h"
#include "client/net/text.h"

namespace tervik::core {

namespace {

// A VLESS server on one of these ports is an exit country.
constexpr std::array<int, 2> kExitPorts = {9443, 9543};

constexpr std::string_view kSeparator = " \xC2\xB7 ";  // blank, middle dot, blank

// The first five bytes of SHA-1 as ten lower-case hex digits.
std::string shortDigest(std::string_view text) {
  // Fetched once, and one context per thread: an implicit fetch or a fresh context per digest
  // costs more than the digest of a short text itself.
  static EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (sha1 == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), sha1, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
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
  static constexpr std::string_view kKnown[] = {"vless",  "vmess",     "ss",  "ssr", "trojan",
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
  static constexpr std::string_view kExpected[] = {
      "string literal", "number literal", "true literal", "false literal", "null literal", "'['",  "'{'",
      "']'",            "'}'",            "':'",          "','",           "end of input", "'[', '{', or a literal"};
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

// JSON objects are built by appending members in order: the initializer-list form makes and
// converts a temporary array per member, which dominated the cost of a large subscription.
class Obj {
 public:
  // n: the number of members, so the member list is allocated once.
  explicit Obj(size_t n) : j_(Json::object()) { j_.get_ref<Json::object_t&>().reserve(n); }
  template <class V>
  Obj& add(const char* key, V&& value) {
    j_.get_ref<Json::object_t&>().emplace_back(key, Json(std::forward<V>(value)));
    return *this;
  }
  Json take() { return std::move(j_); }

 private:
  Json j_;
};

Json one(Json item) {
  Json a = Json::array();
  a.get_ref<Json::array_t&>().push_back(std::move(item));
  return a;
}

Result<Json> vless(const URL& u, const Query& q, const std::string& host, int port) {
  if (u.user.empty()) return Error::New("vless link without id");
  const std::string network = q.getOr("type", "tcp");
  const std::string security = q.getOr("security", "none");

  const bool xhttp = network == "xhttp";
  const bool secured = security == "reality" || security == "tls";
  Obj stream(2 + xhttp + secured);
  stream.add("network", network).add("security", security);
  if (xhttp) {
    Obj x(4);
    x.add("path", q.getOr("path", "/")).add("mode", q.getOr("mode", "auto"));
    if (const auto& h = q.get("host"); !h.empty()) x.add("host", h);
    if (const auto& extra = q.get("extra"); !extra.empty()) {
      auto parsed = parseExtra(extra);
      if (!parsed) return Error::Wrap("vless extra", parsed.error());
      x.add("extra", std::move(*parsed));
    }
    stream.add("xhttpSettings", x.take());
  }
  if (security == "reality") {
    stream.add("realitySettings", Obj(5)
                                      .add("serverName", q.get("sni"))
                                      .add("publicKey", q.get("pbk"))
                                      .add("shortId", q.get("sid"))
                                      .add("fingerprint", q.getOr("fp", "chrome"))
                                      .add("spiderX", q.get("spx"))
                                      .take());
  } else if (security == "tls") {
    Obj tls(3);
    tls.add("serverName", q.getOr("sni", host)).add("fingerprint", q.getOr("fp", "chrome"));
    if (const auto& alpn = q.get("alpn"); !alpn.empty()) {
      Json list = Json::array();
      std::string_view rest = alpn;
      for (;;) {
        size_t comma = rest.find(',');
        list.push_back(std::string(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      tls.add("alpn", std::move(list));
    }
    stream.add("tlsSettings", tls.take());
  }

  Obj user(3);
  user.add("id", u.user).add("encryption", q.getOr("encryption", "none"));
  if (const auto& flow = q.get("flow"); !flow.empty()) user.add("flow", flow);
  Json server = Obj(3).add("address", host).add("port", port).add("users", one(user.take())).take();
  return Obj(3)
      .add("protocol", "vless")
      .add("settings", Obj(1).add("vnext", one(std::move(server))).take())
      .add("streamSettings", stream.take())
      .take();
}

Result<Json> shadowsocks(const URL& u, const Query&, const std::string& host, int port) {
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
  Json server = Obj(4)
                    .add("address", host)
                    .add("port", port)
                    .add("method", std::move(method))
                    .add("password", std::move(password))
                    .take();
  return Obj(2)
      .add("protocol", "shadowsocks")
      .add("settings", Obj(1).add("servers", one(std::move(server))).take())
      .take();
}

Json hysteria(const URL& u, const Query& q, const std::string& host, int port) {
  Obj stream(5);
  stream.add("network", "hysteria").add("security", "tls");
  stream.add("tlsSettings", Obj(2).add("serverName", q.getOr("sni", host)).add("alpn", one("h3")).take());
  stream.add("hysteriaSettings",
             Obj(3).add("version", 2).add("auth", u.user).add("udpIdleTimeout", 60).take());
  if (q.get("obfs") == "salamander") {
    Json mask = Obj(2)
                    .add("type", "salamander")
                    .add("settings", Obj(1).add("password", q.get("obfs-password")).take())
                    .take();
    stream.add("finalmask", Obj(1).add("udp", one(std::move(mask))).take());
  }
  return Obj(3)
      .add("protocol", "hysteria")
      .add("settings", Obj(3).add("address", host).add("port", port).add("version", 2).take())
      .add("streamSettings", stream.take())
      .take();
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
  if (!p.Outbound.empty() && !p.Outbound.is_null()) j["outbound"] = p.Outbound;
  return j;
}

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
  if (auto it = j.find("outbound"); it != j.end() && it->is_object()) p.Outbound = *it;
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

Result<Profile> ParseLink(std::string_view link) {
  auto parsed = ParseURL(net::TrimSpace(link));
  if (!parsed) return parsed.error();
  const URL& u = *parsed;
  const Query q(u.rawQuery);

  std::string host = u.hostname();
  int port = parsePort(u.port());
  if (host.empty() || port == 0) {
    std::string_view scheme = schemeForError(u.scheme);
    if (scheme.empty()) return Error::New("link without host or port");
    return Error::New(std::string(scheme) + " link without host or port");
  }

  std::string_view frag = u.fragment;
  std::string name(net::TrimSpace(frag.substr(0, frag.find('|'))));

  Result<Json> outbound = Json();
  if (u.scheme == "ss") {
    outbound = shadowsocks(u, q, host, port);
  } else if (u.scheme == "hy2" || u.scheme == "hysteria2") {
    outbound = hysteria(u, q, host, port);
  } else if (u.scheme == "vless") {
    outbound = vless(u, q, host, port);
  } else {
    return Error::New("unsupported scheme");
  }
  if (!outbound) return outbound.error();

  if (name.empty()) name = u.scheme + " " + host + ":" + std::to_string(port);

  Profile p;
  auto [title, proto] = splitName(name, u.scheme);
  std::string idText;
  idText.reserve(u.scheme.size() + host.size() + name.size() + 9);
  idText.append(u.scheme).append("|").append(host).append("|").append(std::to_string(port)).append("|").append(name);
  p.ID = shortDigest(idText);
  p.Name = std::move(name);
  p.Title = std::move(title);
  p.Proto = std::move(proto);
  p.Scheme = u.scheme;
  p.Host = std::move(host);
  p.Port = port;
  p.Exit = u.scheme == "vless" &&
           std::find(kExitPorts.begin(), kExitPorts.end(), port) != kExitPorts.end();
  p.Outbound = std::move(*outbound);
  return p;
}

}  // namespace tervik::core
