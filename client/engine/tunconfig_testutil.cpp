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

bool IsLinkName(const std::string& name) {
  return !name.empty() && name.size() <= 15 &&
         name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
             std::string::npos;
}

// AF_INET or AF_INET6 for "address/length" with a length the family allows, 0 for anything else.
int PrefixFamily(const std::string& text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return 0;
  const std::string ip = text.substr(0, slash), len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos) return 0;
  unsigned char bin[16];
  int family = inet_pton(AF_INET, ip.c_str(), bin) == 1    ? AF_INET
               : inet_pton(AF_INET6, ip.c_str(), bin) == 1 ? AF_INET6
                                                           : 0;
  if (family == 0 || std::stoi(len) > (family == AF_INET ? 32 : 128)) return 0;
  return family;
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
      if (!in.is_object() || in.value("protocol", "") != "tun") {
        if (in.is_object()) in.erase("sniffing");
        inbounds.push_back(std::move(in));
        continue;
      }
      if (out.hadTun) return Error::New("more than one tun inbound");
      out.hadTun = true;
      const std::string tag = in.value("tag", "tun");
      out.dnsAddress = "172.19.0.2";
      const Json settings = in.value("settings", Json::object());
      if (!settings.is_object()) return Error::New("tun settings is not an object");
      if (settings.contains("dns") && settings["dns"].is_array() && !settings["dns"].empty() &&
          settings["dns"][0].is_string()) {
        out.dnsAddress = settings["dns"][0].get<std::string>();
      }
      in_addr probe{};
      if (inet_pton(AF_INET, out.dnsAddress.c_str(), &probe) != 1) return Error::New("tun dns is not an IPv4 address");
      out.adapter = settings.value("name", "tervik");
      if (!IsLinkName(out.adapter)) return Error::New("tun name is not a link name");
      Json gateways = settings.value("gateway", Json::array({"172.19.0.1/30"}));
      if (!gateways.is_array()) return Error::New("tun gateway is not a list");
      for (const auto& g : gateways) {
        if (!g.is_string()) return Error::New("tun gateway is not a string");
        const std::string text = g.get<std::string>();
        int family = PrefixFamily(text);
        if (family == 0) return Error::New("tun gateway is not a prefix");
        if (family == AF_INET && out.gateway.empty()) out.gateway = text;
        out.gateways.push_back(text);
      }
      if (out.gateway.empty()) return Error::New("tun gateway has no IPv4 prefix");
      if (settings.contains("mtu")) {
        if (!settings["mtu"].is_number_integer() || settings["mtu"].get<int64_t>() < 576 ||
            settings["mtu"].get<int64_t>() > 65535) {
          return Error::New("tun mtu is out of range");
        }
        out.mtu = settings["mtu"].get<int>();
      }
      const Json routes = settings.value("autoSystemRoutingTable", Json::array());
      if (!routes.is_array()) return Error::New("tun routes is not a list");
      for (const auto& r : routes) {
        if (!r.is_string() || PrefixFamily(r.get<std::string>()) == 0) return Error::New("tun route is not a prefix");
        out.routes.push_back(r.get<std::string>());
      }
      if (settings.contains("autoOutboundsInterface")) {
        if (!settings["autoOutboundsInterface"].is_string()) return Error::New("tun outbound link is not a string");
        out.outboundsInterface = settings["autoOutboundsInterface"].get<std::string>();
        if (!out.outboundsInterface.empty() && !IsLinkName(out.outboundsInterface)) {
          return Error::New("tun outbound link is not a link name");
        }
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
      if (rule.is_object() && rule.contains("process")) continue;
      for (const auto& tag : tunTags) {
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

std::string NftScript(const std::string& table, const std::string& adapter, const std::string& dnsAddress,
                      const TunPorts& ports) {
  // Added first so the delete never fails, then made anew: a table left by a killed run goes.
  return fmt::format(
      "add table ip {0}\n"
      "delete table ip {0}\n"
      "table ip {0} {{\n"
      "  chain out {{\n"
      "    type filter hook output priority raw; policy accept;\n"
      "    oifname \"{1}\" ct zone set 1\n"
      "  }}\n"
      "  chain in {{\n"
      "    type nat hook prerouting priority dstnat; policy accept;\n"
      "    iifname \"{1}\" ip daddr {2} udp dport 53 dnat to 127.0.0.1:{3}\n"
      "    iifname \"{1}\" ip daddr {2} tcp dport 53 dnat to 127.0.0.1:{3}\n"
      "    iifname \"{1}\" meta l4proto tcp dnat to 127.0.0.1:{4}\n"
      "  }}\n"
      "}}\n",
      table, adapter, dnsAddress, ports.dns, ports.tcp);
}

}  // namespace tervik::engine::testing
