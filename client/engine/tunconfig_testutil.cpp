/*
 * Rewrites an engine configuration for v2ray and writes the nftables script that steers traffic
 * into the result. The rewrite works on a copy and goes from inbounds to routing rules to
 * outbounds; the rules come after the inbounds because they need the tags collected there. The DNS
 * address it returns is meant for the script, and both must be given the same ports, or the
 * redirects would lead to ports where nothing listens. An error ends the rewrite at once and the
 * half-changed copy is dropped.
 */
#include "client/engine/tunconfig_testutil.h"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace tervik::engine::testing {

using tervik::core::Json;
using tervik::net::Error;

namespace {

// Only a list counts, since the caller appends to it in place. A rule without inboundTag is not
// tied to an inbound and needs no extra tag.
bool NamesTag(const Json& rule, const std::string& tag) {
  auto it = rule.find("inboundTag");
  if (it == rule.end() || !it->is_array()) return false;
  for (const auto& t : *it) {
    if (t.is_string() && t.get<std::string>() == tag) return true;
  }
  return false;
}

}  // namespace

tervik::net::Result<TunRewrite> RewriteForV2ray(const Json& config, const TunPorts& ports) {
  if (!config.is_object()) return Error::New("configuration is not an object");
  TunRewrite out;
  out.config = config;
  Json& cfg = out.config;
  std::vector<std::string> tunTags;

  if (cfg.contains("inbounds")) {
    if (!cfg["inbounds"].is_array()) return Error::New("inbounds is not a list");
    Json inbounds = Json::array();
    for (Json in : cfg["inbounds"]) {
      // The type test comes first because value() throws on anything but an object. Entries that
      // are not objects pass through as they are.
      if (!in.is_object() || in.value("protocol", "") != "tun") {
        if (in.is_object()) in.erase("sniffing");
        inbounds.push_back(std::move(in));
        continue;
      }
      // The result has room for one adapter, and there is one pair of ports to listen on.
      if (out.hadTun) return Error::New("more than one tun inbound");
      out.hadTun = true;
      const std::string tag = in.value("tag", "tun");
      out.dnsAddress = "172.19.0.2";
      const Json settings = in.value("settings", Json::object());
      // The default stays when the list is missing, empty or does not begin with a string. A
      // string that is no address is refused below, not replaced.
      if (settings.contains("dns") && settings["dns"].is_array() && !settings["dns"].empty() &&
          settings["dns"][0].is_string()) {
        out.dnsAddress = settings["dns"][0].get<std::string>();
      }
      in_addr probe{};
      // inet_pton must match the whole string, so an address followed by more text fails here and
      // never reaches the nftables script.
      if (inet_pton(AF_INET, out.dnsAddress.c_str(), &probe) != 1) return Error::New("tun dns is not an IPv4 address");
      out.adapter = settings.value("name", "tervik");
      // Linux link names hold 16 bytes with the closing zero, which leaves 15 characters.
      if (out.adapter.empty() || out.adapter.size() > 15 ||
          out.adapter.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") !=
              std::string::npos) {
        return Error::New("tun name is not a link name");
      }
      out.gateway = "172.19.0.1/30";
      if (settings.contains("gateway") && settings["gateway"].is_array() && !settings["gateway"].empty() &&
          settings["gateway"][0].is_string()) {
        out.gateway = settings["gateway"][0].get<std::string>();
      }
      const std::string gwIP = out.gateway.substr(0, out.gateway.find('/'));
      const std::string gwLen = out.gateway.find('/') == std::string::npos ? "" : out.gateway.substr(out.gateway.find('/') + 1);
      // The order protects stoi: it sees one or two digits, so it can neither throw nor overflow.
      // "33" gets as far as the last test and is refused there; a gateway without a slash has an
      // empty length and stops earlier.
      if (inet_pton(AF_INET, gwIP.c_str(), &probe) != 1 || gwLen.empty() || gwLen.size() > 2 ||
          gwLen.find_first_not_of("0123456789") != std::string::npos || std::stoi(gwLen) > 32) {
        return Error::New("tun gateway is not an IPv4 prefix");
      }
      tunTags.push_back(tag);
      inbounds.push_back(Json{{"tag", tag},
                              {"listen", "127.0.0.1"},
                              {"port", ports.tcp},
                              {"protocol", "dokodemo-door"},
                              {"settings", {{"network", "tcp"}, {"followRedirect", true}}},
                              // Without it v2ray never asks the socket for its original destination.
                              {"streamSettings", {{"sockopt", {{"tproxy", "redirect"}}}}}});
      inbounds.push_back(Json{{"tag", tag + "-dns"},
                              {"listen", "127.0.0.1"},
                              {"port", ports.dns},
                              {"protocol", "dokodemo-door"},
                              {"settings", {{"address", out.dnsAddress}, {"port", 53}, {"network", "tcp,udp"}}}});
    }
    cfg["inbounds"] = std::move(inbounds);
  }

  if (cfg.contains("routing") && cfg["routing"].is_object() && cfg["routing"].contains("rules") &&
      cfg["routing"]["rules"].is_array()) {
    Json rules = Json::array();
    for (Json rule : cfg["routing"]["rules"]) {
      // The whole rule goes, not just its process condition: without that condition it would match
      // traffic of other programs too.
      if (rule.is_object() && rule.contains("process")) continue;
      for (const auto& tag : tunTags) {
        // Redirected DNS arrives under the second tag, so a rule that names just the first would
        // miss it.
        if (rule.is_object() && NamesTag(rule, tag)) rule["inboundTag"].push_back(tag + "-dns");
      }
      rules.push_back(std::move(rule));
    }
    cfg["routing"]["rules"] = std::move(rules);
  }

  if (cfg.contains("outbounds")) {
    if (!cfg["outbounds"].is_array()) return Error::New("outbounds is not a list");
    for (Json& o : cfg["outbounds"]) {
      if (!o.is_object()) continue;
      // Indexing creates a missing key as null, which the next line turns into an object. Settings
      // already present stay, apart from the mark.
      Json& stream = o["streamSettings"];
      if (!stream.is_object()) stream = Json::object();
      Json& sockopt = stream["sockopt"];
      if (!sockopt.is_object()) sockopt = Json::object();
      sockopt["mark"] = kEngineMark;
    }
  }
  if (cfg.contains("log") && cfg["log"].is_object()) cfg["log"].erase("dnsLog");
  return out;
}

// Both strings go into the script unescaped, so they must be checked beforehand. With ports 5000
// and 5001, a DNS query to dnsAddress goes to 5001 and other TCP to 5000, while other UDP matches
// no rule and leaves under the accept policy.
std::string NftScript(const std::string& table, const std::string& dnsAddress, const TunPorts& ports) {
  // Added first so the delete never fails, then made anew: a table left by a killed run goes.
  return fmt::format(
      "add table ip {0}\n"
      "delete table ip {0}\n"
      "table ip {0} {{\n"
      "  chain output {{\n"
      "    type nat hook output priority -100; policy accept;\n"
      "    meta mark {1} return\n"
      "    oifname \"lo\" return\n"
      "    ip daddr 127.0.0.0/8 return\n"
      "    ip daddr {2} udp dport 53 redirect to :{3}\n"
      "    ip daddr {2} tcp dport 53 redirect to :{3}\n"
      "    meta l4proto tcp redirect to :{4}\n"
      "  }}\n"
      "}}\n",
      table, kEngineMark, dnsAddress, ports.dns, ports.tcp);
}

}  // namespace tervik::engine::testing
