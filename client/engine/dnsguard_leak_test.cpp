// The DNS leak test over the whole tunnel path: the engine started in the client namespace, a
// capture on the client's physical link, and programs there sending DNS straight to outside
// resolvers. With the guard, no DNS frame leaves through the physical link while the tunnel still
// works; without it, the same queries show up (the capture can see a leak). Needs root.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "client/core/config.h"
#include "client/core/subscription.h"
#include "client/engine/core.h"
#include "client/engine/tunconfig_testutil.h"
#include "client/engine/tunenv_testutil.h"
#include "client/engine/tunprobe.h"
#include "client/net/fd.h"
#include "client/net/testing/poll.h"
#include "client/sysnet/dnsguard.h"

namespace tervik::engine::testing {
namespace {

using namespace std::chrono_literals;
using tervik::net::Context;

// Counts DNS frames (TCP or UDP to port 53 or 853, IPv4 or IPv6) this machine sends out of one link.
class Capture {
 public:
  bool Open(TunEnv& env, const char* link) {
    fd_ = env.In([&] {
      net::Fd fd(socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL)));
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      sll.sll_ifindex = static_cast<int>(if_nametoindex(link));
      if (!fd.valid() || sll.sll_ifindex == 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
        return net::Fd();
      }
      return fd;
    });
    return fd_.valid();
  }
  // DNS frames sent since the last call.
  int Take() {
    int n = 0;
    uint8_t b[2048];
    sockaddr_ll from{};
    socklen_t fl = sizeof from;
    ssize_t len;
    while ((len = recvfrom(fd_.get(), b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl)) > 0) {
      fl = sizeof from;
      if (from.sll_pkttype != PACKET_OUTGOING || len < 14) continue;
      const uint8_t* ip = b + 14;
      size_t rest = static_cast<size_t>(len) - 14, l4 = 0;
      uint8_t proto = 0;
      uint16_t type = static_cast<uint16_t>(b[12] << 8 | b[13]);
      if (type == ETH_P_IP && rest >= 20) {
        proto = ip[9];
        l4 = (ip[0] & 0x0f) * 4u;
      } else if (type == ETH_P_IPV6 && rest >= 40) {
        proto = ip[6];
        l4 = 40;
      }
      if ((proto != IPPROTO_TCP && proto != IPPROTO_UDP) || rest < l4 + 4) continue;
      int port = ip[l4 + 2] << 8 | ip[l4 + 3];
      if (port == 53 || port == 853) n++;
    }
    return n;
  }

 private:
  net::Fd fd_;
};

// Programs of the client namespace asking outside resolvers directly: twenty UDP questions to the
// internet side's resolver and to 8.8.8.8, and TCP to 8.8.8.8 on 53 and 853.
void AskDirectly(TunEnv& env) {
  env.In([] {
    const std::string q(
        "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x07"
        "example\x03"
        "com\x00\x00\x01\x00\x01",
        29);
    for (const char* ip : {TunEnv::kDnsIP, "8.8.8.8"}) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      inet_pton(AF_INET, ip, &a.sin_addr);
      for (int i = 0; i < 20; i++) {
        net::Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sendto(fd.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
    }
    for (uint16_t port : {53, 853}) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, "8.8.8.8", &a.sin_addr);
      net::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    return 0;
  });
}

TEST(DNSGuardLeak, NoDNSLeavesOutsideTheTunnelWithTheGuard) {
  std::string why;
  auto env = TunEnv::Create(1, &why);
  if (!env) GTEST_SKIP() << why;

  net::ClientOptions o;
  o.extraCAFile = env->caFile();
  net::Client client(o);
  auto profiles = env->In([&] { return core::Fetch(Context().WithTimeout(10s), client, env->SubscriptionURL()); });
  ASSERT_TRUE(profiles.ok()) << profiles.error().text();
  core::BuildInput in;
  in.Profiles = *profiles;
  in.TUN = true;
  in.Settings.DNSGuard = true;
  auto built = core::Build(in);
  ASSERT_TRUE(built.ok()) << built.error().text();
  auto opts = env->startOptions();
  auto started = env->In([&] { return Core::Start(Context().WithTimeout(20s), built->JSON, {}, opts); });
  ASSERT_TRUE(started.ok()) << started.error().text();
  auto engine = *started;

  Capture cap;
  ASSERT_TRUE(cap.Open(*env, "tv0"));
  ASSERT_TRUE(env->In([&] { return probe(Context().WithTimeout(10s), env->endpoints(), env->caFile()); }).ok());
  cap.Take();

  // Without the guard the direct questions leave through the physical link.
  // The kernel sends the TCP connects' frames on its own time.
  AskDirectly(*env);
  int seen = 0;
  EXPECT_TRUE(net::testing::Eventually([&] {
    seen += cap.Take();
    return seen >= 40;
  })) << "the capture does not see the leak it must stop: "
      << seen;

  // The engine runs under the group the guard lets through (StartOptions' default), and the
  // launcher stand-in and its v2ray with it.
  sysnet::GuardSpec spec;
  ASSERT_EQ(spec.Group, opts.group);
  ASSERT_TRUE(env->In([&] { return sysnet::InstallDNSGuard(spec); }).ok());
  AskDirectly(*env);
  auto err = env->In([&] { return probe(Context().WithTimeout(10s), env->endpoints(), env->caFile()); });
  EXPECT_TRUE(err.ok()) << "the guard broke the tunnel: " << err.text();
  int leaked = 0;
  EXPECT_TRUE(net::testing::Never(
      [&] {
        leaked += cap.Take();
        return leaked > 0;
      },
      500ms))
      << "DNS left outside the tunnel: " << leaked;

  // The guard goes with the tunnel.
  ASSERT_TRUE(env->In([] { return sysnet::RemoveDNSGuard(); }).ok());
  EXPECT_FALSE(env->In([] { return sysnet::DNSGuardInPlace(); }));
  EXPECT_TRUE(engine->Close().ok());
}

}  // namespace
}  // namespace tervik::engine::testing
