// Turns an engine configuration with a TUN inbound into one Debian's v2ray 4.34 runs, for the
// tunnel stand-in (tun_launcher_main.cpp). v2ray has no TUN inbound, so the adapter becomes a
// transparent-redirect dokodemo-door for TCP plus a fixed-address dokodemo-door for the tunnel's DNS
// address; the launcher holds the real device and hands what enters it to these. Every outbound
// marks its sockets, which the launcher routes out of the physical link as the real engine's bound
// sockets go.
#pragma once

#include <string>
#include <vector>

#include "client/core/json.h"
#include "client/net/error.h"

namespace tervik::engine::testing {

// The socket mark of the engine's own connections.
inline constexpr int kEngineMark = 255;

struct TunPorts {
  int tcp = 0;  // the redirect inbound (127.0.0.1)
  int dns = 0;  // the DNS inbound (127.0.0.1, TCP and UDP)
};

struct TunRewrite {
  tervik::core::Json config;
  bool hadTun = false;
  std::string dnsAddress;             // the adapter's DNS address ("172.19.0.2"), "" without a TUN inbound
  std::string adapter;                // the adapter's name ("tervik")
  std::string gateway;                // its first IPv4 address with prefix ("172.19.0.1/30")
  std::vector<std::string> gateways;  // every address the device gets, IPv6 ones included
  int mtu = 1500;
  std::vector<std::string> routes;  // autoSystemRoutingTable: main-table routes on the device
  // autoOutboundsInterface: "" for none, "auto" for the best default route's link, or a link name.
  std::string outboundsInterface;
};

// The configuration as v2ray 4.34 takes it: the "tun" inbound replaced (its tag kept on the redirect
// inbound, "<tag>-dns" on the DNS one and added to every rule that names the tag), sniffing dropped
// (v2ray would hand the sniffed name to the server instead of the address), rules matching
// processes dropped (v2ray refuses them), and streamSettings.sockopt.mark set on every outbound.
// The adapter's name, DNS address, gateways, routes and outbound link are checked to be link names,
// addresses and prefixes, since they go into commands; at least one gateway must be IPv4.
tervik::net::Result<TunRewrite> RewriteForV2ray(const tervik::core::Json& config, const TunPorts& ports);

// The nftables script (for `nft -f -`) of one table `table` that takes only packets the kernel routed
// out through `adapter`. The launcher reads each from the device and writes it back, so it enters
// again from the device: there TCP and UDP to dnsAddress:53 go to the DNS inbound, any other TCP to
// the redirect inbound. The outgoing copy is tracked in a zone of its own, so the returning one is a
// new connection to translate (SO_ORIGINAL_DST, which v2ray asks, looks in the default zone).
std::string NftScript(const std::string& table, const std::string& adapter, const std::string& dnsAddress,
                      const TunPorts& ports);

}  // namespace tervik::engine::testing
