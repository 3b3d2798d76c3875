#include "client/core/config.h"

#include <unordered_set>

#include <fmt/format.h>

#include "client/core/choice.h"
#include "client/net/ip.h"
#include "client/net/text.h"

namespace tervik::core {

namespace {

// Entries in first-seen order, without empty ones and repeats.
std::vector<std::string> unique(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  seen.reserve(in.size());
  for (const std::string& s : in) {
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(s);
  }
  return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

Json rule(const char* key, Json value, const std::string& outbound) {
  Json r = Json::object();
  r["type"] = "field";
  r[key] = std::move(value);
  r["outboundTag"] = outbound;
  return r;
}

Json tunInbound(bool ipv6, bool engineRoutes) {
  Json gateway = Json::array({"172.19.0.1/30"});
  Json routes = Json::array({"0.0.0.0/0"});
  if (ipv6) {
    gateway.push_back("fdfe:dcba:9876::1/126");
    routes.push_back("::/0");
  }
  Json st = Json::object();
  st["name"] = "tervik";
  st["desc"] = "tervik";
  st["mtu"] = 1500;
  st["gateway"] = std::move(gateway);
  st["dns"] = Json::array({"172.19.0.2"});
  if (engineRoutes) st["autoSystemRoutingTable"] = std::move(routes);
  st["autoOutboundsInterface"] = "auto";

  Json in = Json::object();
  in["tag"] = "tun";
  in["port"] = 0;
  in["protocol"] = "tun";
  in["settings"] = std::move(st);
  in["sniffing"] = {{"enabled", true}, {"destOverride", Json::array({"http", "tls", "quic"})}, {"routeOnly", true}};
  return in;
}

// Marks where a profile outbound goes; a control character, so no name of ours looks like it.
const char* const kSlot = "\x01";

// Appends compact JSON text indented as DumpIndented writes it, every line after the first
// starting with base more blanks. Texts are copied as they stand: compact and indented forms
// escape them alike.
void appendIndented(std::string& out, std::string_view compact, size_t base) {
  size_t depth = 0;
  auto lineBreak = [&] {
    out.push_back('\n');
    out.append(base + 2 * depth, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    switch (c) {
      case '"': {
        size_t end = i + 1;
        while (end < compact.size() && compact[end] != '"') end += compact[end] == '\\' ? 2 : 1;
        out.append(compact.substr(i, end + 1 - i));
        i = end;
        break;
      }
      case '{':
      case '[':
        if (i + 1 < compact.size() && compact[i + 1] == (c == '{' ? '}' : ']')) {
          out.push_back(c);
          out.push_back(compact[++i]);
        } else {
          out.push_back(c);
          ++depth;
          lineBreak();
        }
        break;
      case '}':
      case ']':
        --depth;
        lineBreak();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        lineBreak();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
}

// Where the value of a top-level key of the object that compact JSON text starts with begins, or
// npos (keys of ours need no escaping, so the text of the key is the key). Text after that
// object's end is not looked at.
size_t topValue(std::string_view compact, std::string_view key) {
  size_t depth = 0;
  bool expectKey = false;
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (c == '"') {
      size_t end = i + 1;
      while (end < compact.size() && compact[end] != '"') end += compact[end] == '\\' ? 2 : 1;
      if (expectKey && depth == 1 && compact.substr(i + 1, end - i - 1) == key && end + 1 < compact.size() &&
          compact[end + 1] == ':') {
        return end + 2;
      }
      expectKey = false;
      i = end;
    } else if (c == '{' || c == '[') {
      ++depth;
      expectKey = c == '{';
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return std::string_view::npos;
    } else if (c == ',') {
      // A comma at the top level of the object is followed by a key.
      expectKey = depth == 1;
    }
  }
  return std::string_view::npos;
}

bool hasTopKey(std::string_view compact, std::string_view key) {
  return topValue(compact, key) != std::string_view::npos;
}

// The engine resolves the server's name itself (see appendOutbound), written into compact text of
// an outbound object; false when the text is not of the plain shape (no object, a sockopt already
// there, streamSettings of another type), which the caller then edits as a value.
bool addOwnResolving(std::string& compact) {
  static const std::string sockopt = R"("sockopt":{"domainStrategy":"UseIPv4v6"})";
  if (compact.size() < 2 || compact.front() != '{') return false;
  size_t at = topValue(compact, "streamSettings");
  if (at == std::string::npos) {
    compact.insert(compact.size() - 1,
                   std::string(compact.size() > 2 ? "," : "") + "\"streamSettings\":{" + sockopt + "}");
    return true;
  }
  if (compact[at] != '{' || hasTopKey(std::string_view(compact).substr(at), "sockopt")) return false;
  // At the end of streamSettings, where adding the key to the value would put it.
  size_t end = at, depth = 0;
  for (; end < compact.size(); ++end) {
    char c = compact[end];
    if (c == '"') {
      for (++end; end < compact.size() && compact[end] != '"';) end += compact[end] == '\\' ? 2 : 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      break;
    }
  }
  if (end >= compact.size()) return false;
  compact.insert(end, compact[end - 1] == '{' ? sockopt : "," + sockopt);
  return true;
}

// The profile's outbound with its tag, indented as the fourth level of the configuration. The usual
// outbound (an object without a tag) is its stored text with the tag appended, which is what a copy
// with the key added would give, without a tree per profile. An outbound to a server named by a
// host name, in the tunnel's configuration, resolves it with the engine's own DNS (which sends that
// name to its resolver outside the tunnel) rather than the system's, which may by then answer only
// through the tunnel this server is to carry; IPv4 first, as most links have it.
void appendOutbound(std::string& out, const EngineOutbound& outbound, const std::string& tag, bool resolveOwn) {
  constexpr size_t kBase = 4;  // profile outbounds sit two levels deep
  std::string text = outbound.Text();
  const bool plain = !resolveOwn || addOwnResolving(text);
  if (plain && text.size() > 2 && text.front() == '{' && !hasTopKey(text, "tag")) {
    appendIndented(out, text, kBase);
    // Before the closing line break, blanks and brace.
    out.insert(out.size() - (kBase + 2), ",\n" + std::string(kBase + 2, ' ') + "\"tag\": " + Dump(Json(tag)));
    return;
  }
  Json c = outbound.is_object() ? outbound.Value() : Json::object();
  if (resolveOwn) {
    Json& stream = c["streamSettings"];
    if (!stream.is_object()) stream = Json::object();
    Json& sockopt = stream["sockopt"];
    if (!sockopt.is_object()) sockopt = Json::object();
    // A strategy the link brought is its own.
    if (!sockopt.contains("domainStrategy")) sockopt["domainStrategy"] = "UseIPv4v6";
  }
  c["tag"] = tag;
  appendIndented(out, Dump(c), kBase);
}

// The server's host name in lower case without a final dot; empty for an address, and for a
// profile that gets no outbound.
std::string serverName(const Profile& p) {
  if (!p.Unusable.empty()) return "";
  std::string host = p.Host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned char bytes[16];
  if (host.empty() || net::IPLiteralBytes(host, bytes) != 0) return "";
  // DNS ignores letter case; the engine's name rules do not.
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// The engine's resolver outside the tunnel, as a name server it dials itself over TCP: a "local"
// server is never routed, so its queries leave on the physical link like every engine socket.
std::string directServer(const std::string& ip) {
  return ip.find(':') == std::string::npos ? "tcp+local://" + ip : "tcp+local://[" + ip + "]";
}

// The host names (not addresses) of the usable profiles' servers, as exact-name rules.
std::vector<std::string> serverNames(const std::vector<Profile>& profiles) {
  std::vector<std::string> out;
  for (const Profile& p : profiles) {
    if (std::string name = serverName(p); !name.empty()) out.push_back("full:" + name);
  }
  return out;
}

// The first profile with a tag (there is one: Build refuses a list without).
const std::string& firstUsable(const std::vector<Profile>& profiles) {
  for (const Profile& p : profiles) {
    if (p.Unusable.empty()) return p.ID;
  }
  return profiles.front().ID;
}

}  // namespace

const std::vector<std::string>& LocalNets() {
  static const std::vector<std::string> nets = {
      "10.0.0.0/8",  "172.16.0.0/12",      "192.168.0.0/16", "169.254.0.0/16", "100.64.0.0/10",
      "224.0.0.0/4", "255.255.255.255/32", "fc00::/7",       "fe80::/10",      "ff00::/8",
  };
  return nets;
}

const std::vector<std::string>& RuDomains() {
  static const std::vector<std::string> d = {"geosite:category-ru", "domain:ru", "domain:su", "domain:xn--p1ai"};
  return d;
}

std::vector<std::string> ProcessEntries(const std::vector<std::string>& keys, bool forLinux) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const std::string& k : keys) {
    if (k == "self/" || k == "xray/") continue;
    // A Linux path is absolute; a Windows one starts with a drive or a share.
    if (forLinux && k.find('/') != std::string::npos && k.front() != '/') continue;
    if (forLinux && k.size() > 1 && k[0] == '/' && k[1] == '/') continue;  // a share, //server/...
    out.push_back(k);
  }
  return out;
}

size_t DialCount(const BuildInput& in) {
  size_t usable = 0;
  for (const Profile& p : in.Profiles) usable += p.Unusable.empty() ? 1 : 0;
  return usable + 2;
}

Json DialInboundJson(const std::string& tag, uint16_t port, const std::string& user, const std::string& pass) {
  Json in = Json::object();
  in["tag"] = tag;
  in["protocol"] = "socks";
  in["listen"] = "127.0.0.1";
  in["port"] = port;
  in["settings"] = {
      {"auth", "password"}, {"accounts", Json::array({{{"user", user}, {"pass", pass}}})}, {"udp", false}};
  return in;
}

Json DialRule(const std::string& inboundTag, const std::string& outbound) {
  return rule("inboundTag", Json::array({inboundTag}), outbound);
}

// The dial inbounds and their rules, which come first: a dialled outbound is the one asked for,
// whatever the tunnel's own rules say about the address.
static void addDials(const BuildInput& in, const std::vector<std::string>& tags, Built& out, Json& inbounds,
                     Json& rules) {
  const DialKeys& k = in.Dial;
  if (k.Ports.empty()) return;
  auto add = [&](const std::string& outbound, uint16_t port) {
    const std::string tag = outbound.empty() ? "dial" : "dial-" + outbound;
    inbounds.push_back(DialInboundJson(tag, port, k.User, k.Pass));
    if (!outbound.empty()) rules.push_back(DialRule(tag, outbound));
    out.Dials.emplace(outbound, DialInbound{tag, port});
  };
  add("", k.Ports[0]);
  add("direct", k.Ports[1]);
  for (size_t i = 0; i < tags.size(); ++i) add(tags[i], k.Ports[i + 2]);
}

// Tags, one counter for exit profiles and one for the rest. A profile the engine would refuse gets
// none (an empty entry in tags) and stays out: one such outbound stops the whole engine.
static void assignTags(const BuildInput& in, Built& out, std::vector<std::string>& tags) {
  int exits = 0, others = 0;
  for (const Profile& p : in.Profiles) {
    if (!p.Unusable.empty()) {
      tags.emplace_back();
      continue;
    }
    std::string tag = p.Exit ? fmt::format("x-{:02d}", exits++) : fmt::format("h-{:02d}", others++);
    out.Tags.emplace(p.ID, tag);
    tags.push_back(std::move(tag));
  }
}

// The chosen profile: the selected one, else the daemon's pick, else the best candidate.
static std::string choosePick(const BuildInput& in, const Settings& s, const Built& out) {
  if (out.Tags.count(s.Selected) != 0) return s.Selected;
  if (out.Tags.count(in.Pick) != 0) return in.Pick;
  // The order reads only the ID, label and exit flag; leaving the outbounds out of the copies
  // keeps this cheap with thousands of profiles.
  std::vector<Profile> light;
  light.reserve(in.Profiles.size());
  for (const Profile& p : in.Profiles) {
    Profile l;
    l.ID = p.ID;
    l.Proto = p.Proto;
    l.Exit = p.Exit;
    l.Unusable = p.Unusable;
    light.push_back(std::move(l));
  }
  std::vector<std::string> c = Candidates(light, {}, {}, SickClock::now());
  return c.empty() ? firstUsable(in.Profiles) : c.front();
}

// "outbounds": direct and block (their order says which takes what no rule matches), a kSlot per
// tagged profile, and the tunnel's DNS outbound.
static Json outboundsJson(const BuildInput& in, const Settings& s, bool only, const std::vector<std::string>& tags) {
  // The first outbound takes whatever no rule matches.
  Json direct = {{"tag", "direct"}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", "AsIs"}}}};
  Json block = {{"tag", "block"}, {"protocol", "blackhole"}};
  Json outbounds = Json::array();
  if (in.TUN && only) {
    outbounds.push_back(std::move(direct));
    outbounds.push_back(std::move(block));
  } else {
    outbounds.push_back(std::move(block));
    outbounds.push_back(std::move(direct));
  }
  for (const std::string& tag : tags) {
    if (!tag.empty()) outbounds.push_back(kSlot);
  }
  if (in.TUN) outbounds.push_back({{"tag", "dns-out"}, {"protocol", "dns"}});
  return outbounds;
}

// "dns" of the tunnel. Domains that go direct, and the servers' own names, are resolved outside
// the tunnel: the names of the servers cannot wait for a tunnel that needs them. The resolver is an
// address, not the system's ("localhost"): the engine's sockets are bound to the physical link,
// which the system's resolver may not be on, and once the system resolves through the tunnel,
// asking it would come back into the engine.
static Json dnsJson(const BuildInput& in, const Settings& s, const PresetMaterial& mat, bool only, bool ru,
                    const Preset& steam) {
  std::vector<std::string> directDomains;
  if (!only) {
    append(directDomains, mat.Domains);
    if (ru) append(directDomains, RuDomains());
  }
  if (s.ValveDirect) append(directDomains, steam.Domains);
  append(directDomains, serverNames(in.Profiles));
  directDomains = unique(directDomains);
  Json servers = Json::array({"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"});
  if (!directDomains.empty()) {
    servers.push_back({{"address", directServer(in.DirectDNS)}, {"domains", directDomains}, {"skipFallback", true}});
  }
  return {{"servers", std::move(servers)}, {"queryStrategy", in.IPv6 ? "UseIP" : "UseIPv4"}, {"tag", "dns-query"}};
}

// The tunnel's rules after the dial rules. First match wins: DNS, local networks, the engine's own
// DNS, Valve, programs and presets, Russian sites, catch-all.
static void tunRules(const BuildInput& in, const Settings& s, const PresetMaterial& mat, bool only, bool ru,
                     const Preset& steam, const std::string& target, Json& rules) {
  std::vector<std::string> procs = s.Apps;
  append(procs, mat.Procs);
  procs = ProcessEntries(unique(procs), in.LinuxProcs);

  rules.push_back(
      {{"type", "field"}, {"inboundTag", Json::array({"tun"})}, {"port", "53"}, {"outboundTag", "dns-out"}});
  rules.push_back(rule("ip", LocalNets(), "direct"));
  rules.push_back(rule("inboundTag", Json::array({"dns-query"}), target));

  if (s.ValveDirect) {
    std::vector<std::string> vp = ProcessEntries(valveProcs(s), in.LinuxProcs);
    if (!vp.empty()) rules.push_back(rule("process", vp, "direct"));
    rules.push_back(rule("domain", steam.Domains, "direct"));
    if (!in.ValveCIDRs.empty()) rules.push_back(rule("ip", in.ValveCIDRs, "direct"));
  }

  const std::string& mine = only ? target : std::string("direct");
  if (!procs.empty()) rules.push_back(rule("process", procs, mine));
  if (!mat.Domains.empty()) rules.push_back(rule("domain", mat.Domains, mine));
  if (only) {
    rules.push_back(rule("network", "tcp,udp", "direct"));
  } else {
    if (ru) {
      rules.push_back(rule("domain", RuDomains(), "direct"));
      rules.push_back(rule("ip", Json::array({"geoip:ru"}), "direct"));
    }
    rules.push_back(rule("network", "tcp,udp", target));
  }
}

// The document without the profile outbounds: each of them is a kSlot text in "outbounds", in
// profile order, and tags[i] is the tag of profile i.
static net::Result<Json> buildDoc(const BuildInput& in, Built& out, std::vector<std::string>& tags) {
  if (in.Profiles.empty()) return net::Error::New("нет профилей");
  if (!in.Dial.Ports.empty() && in.Dial.Ports.size() != DialCount(in)) {
    return net::Error::New(
        fmt::format("для входов ядра дано портов: {}, нужно: {}", in.Dial.Ports.size(), DialCount(in)));
  }

  Settings s = in.Settings;
  Normalize(s);

  out = Built{};
  assignTags(in, out, tags);
  if (out.Tags.empty()) return net::Error::New("нет профилей, которые примет ядро");
  unsigned char directIP[16];
  if (in.TUN && net::IPLiteralBytes(in.DirectDNS, directIP) == 0) {
    return net::Error::New(fmt::format("адрес DNS ядра вне туннеля не IP-адрес: {}", net::Quote(in.DirectDNS)));
  }
  out.PickID = choosePick(in, s, out);
  out.Target = out.Tags[out.PickID];

  PresetMaterial mat = PresetRules(s);
  const bool only = s.Mode == "only";
  const bool ru = s.RuDirect && in.Geo;

  Json j = Json::object();
  Json log = {{"loglevel", "warning"}, {"access", "none"}, {"dnsLog", false}};
  if (!in.LogPath.empty()) log["error"] = in.LogPath;
  j["log"] = std::move(log);
  j["outbounds"] = outboundsJson(in, s, only, tags);

  Json inbounds = Json::array();
  Json rules = Json::array();
  addDials(in, tags, out, inbounds, rules);

  Json routing = {{"domainStrategy", "AsIs"}, {"rules", nullptr}};
  if (!in.TUN) {
    if (!inbounds.empty()) j["inbounds"] = std::move(inbounds);
    if (!rules.empty()) routing["rules"] = std::move(rules);
    j["routing"] = std::move(routing);
    return j;
  }

  const Preset steam = PresetByID("steam").first;
  inbounds.insert(inbounds.begin(), tunInbound(in.IPv6, in.EngineRoutes));
  j["inbounds"] = std::move(inbounds);
  j["dns"] = dnsJson(in, s, mat, only, ru, steam);
  tunRules(in, s, mat, only, ru, steam, out.Target, rules);
  routing["rules"] = std::move(rules);
  j["routing"] = std::move(routing);
  return j;
}

net::Result<Built> Build(const BuildInput& in) {
  Built out;
  std::vector<std::string> tags;
  auto doc = buildDoc(in, out, tags);
  if (!doc.ok()) return doc.error();
  const std::string text = DumpIndented(*doc);

  // Splice the profile outbounds into the slots. The slots are the only texts of that form after
  // the "outbounds" key (only the log section, which holds no outbound, comes before it).
  const std::string slot = Dump(Json(kSlot));
  std::string& js = out.JSON;
  size_t pos = text.find("\"outbounds\": [");
  js.reserve(text.size() + in.Profiles.size() * 700);
  js.append(text, 0, pos);
  for (size_t i = 0; i < in.Profiles.size(); ++i) {
    if (tags[i].empty()) continue;
    size_t at = text.find(slot, pos);
    js.append(text, pos, at - pos);
    appendOutbound(js, in.Profiles[i].Outbound, tags[i], in.TUN && !serverName(in.Profiles[i]).empty());
    pos = at + slot.size();
  }
  js.append(text, pos, std::string::npos);
  return out;
}

}  // namespace tervik::core
