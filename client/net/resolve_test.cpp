// ResolveWith against the test kit's DNS stand-in on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/net/http.h"
#include "client/net/testing/dns.h"
#include "client/net/testing/poll.h"

namespace tervik::net {
namespace {

using namespace std::chrono_literals;
using testing::DnsStandIn;
using Clock = std::chrono::steady_clock;

// Bound for "ends at once": generous, so a loaded machine never fails the test.
constexpr auto kPrompt = 10s;

TEST(ResolveWith, AsksOnlyTheGivenServer) {
  using V = std::vector<std::string>;
  DnsStandIn dns({{"vpn.tervik.test", {"10.1.2.3"}},
                  {"dual.test", {"2001:db8::7", "10.0.0.1", "10.0.0.2"}},
                  {"six.test", {"2001:db8::1"}}});
  auto r = ResolveWith(Context(), dns.address(), "vpn.tervik.test");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, V{"10.1.2.3"});
  EXPECT_EQ(dns.queries(), 2);  // A and AAAA
  EXPECT_EQ(*ResolveWith(Context(), dns.address(), "dual.test"), (V{"10.0.0.1", "10.0.0.2", "2001:db8::7"}));
  EXPECT_EQ(*ResolveWith(Context(), dns.address(), "six.test"), V{"2001:db8::1"});

  auto missing = ResolveWith(Context(), dns.address(), "nowhere.test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "lookup nowhere.test on " + dns.address() + ": no such host");

  // Addresses need no question; names need exactly one server.
  EXPECT_EQ(*ResolveWith(Context(), dns.address(), "192.0.2.1"), V{"192.0.2.1"});
  EXPECT_EQ(*ResolveWith(Context(), dns.address(), "[::1]"), V{"::1"});
  EXPECT_FALSE(ResolveWith(Context(), "", "vpn.tervik.test").ok());
  EXPECT_FALSE(ResolveWith(Context(), dns.address() + ",8.8.8.8", "vpn.tervik.test").ok());
  EXPECT_FALSE(ResolveWith(Context(), "not-an-ip", "vpn.tervik.test").ok());
}

TEST(ResolveWith, SilentServerEndedByTheContext) {
  DnsStandIn mute({}, true);
  auto start = Clock::now();
  auto r = ResolveWith(Context().WithTimeout(300ms), mute.address(), "vpn.tervik.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrDeadline());
  EXPECT_LT(Clock::now() - start, kPrompt);

  // Cancelled once the silent server has the question: the lookup is waiting for its answer.
  const int asked = mute.queries();
  CancelContext ctx = Context().WithCancel();
  std::thread canceller([&] {
    (void)testing::Eventually([&] { return mute.queries() > asked; });
    ctx.cancel();
  });
  r = ResolveWith(ctx, mute.address(), "vpn.tervik.test");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrCanceled());
  EXPECT_GE(mute.queries(), 1);
}

}  // namespace
}  // namespace tervik::net
