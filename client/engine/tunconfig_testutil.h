// Turns an engine configuration with a TUN inbound into one Debian's v2ray 4.34 runs, for the
// tunnel stand-in (tun_launcher_main.cpp). v2ray has no TUN inbound, so the adapter becomes a
// transparent-redirect dokodemo-door for TCP plus a fixed-address dokodemo-door for the tunnel's DNS
// address; packet redirection into them is the launcher's nftables work. Every outbound marks its
// sockets, so the engine's own traffic is exempt from that redirection.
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
  std::string dnsAddress;  // the adapter's DNS address ("172.19.0.2"), "" without a TUN inbound
  std::string adapter;     // the adapter's name ("tervik")
  std::string gateway;     // its own address with prefix ("172.19.0.1/30")
};

// The configuration as v2ray 4.34 takes it: the "tun" inbound replaced (its tag kept on the redirect
// inbound, "<tag>-dns" on the DNS one and added to every rule that names the tag), sniffing dropped
// (v2ray would hand the sniffed name to the server instead of the address), rules matching
// processes dropped (v2ray refuses them), and streamSettings.sockopt.mark set on every outbound.
// The adapter's name, DNS address and first IPv4 gateway are checked to be a link name and IPv4
// addresses, since they go into commands.
tervik::net::Result<TunRewrite> RewriteForV2ray(const tervik::core::Json& config, const TunPorts& ports);

// The nftables script (for `nft -f -`) of one table `table` holding a nat output chain: the
// engine's marked sockets and loopback pass, TCP and UDP to dnsAddress:53 go to the DNS inbound, any
// other TCP to the redirect inbound.
std::string NftScript(const std::string& table, const std::string& dnsAddress, const TunPorts& ports);

}  // namespace tervik::engine::testing
