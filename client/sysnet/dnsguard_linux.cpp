#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "client/sysnet/dnsguard.h"
#include "client/sysnet/toolrun_linux.h"

namespace tervik::sysnet {

namespace {

constexpr auto kNftLimit = std::chrono::seconds(5);

// The service runs as root: nft is taken from the system folders only, never from PATH.
std::string systemNft() {
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft", "/bin/nft"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

}  // namespace

net::Error RunNft(std::string_view script, const std::string& nft) {
  const std::string program = nft.empty() ? systemNft() : nft;
  if (program.empty()) return net::Error::New("nftables не установлен (нет программы nft)");
  auto r = RunTool({program, "-f", "-"}, script, kNftLimit, "nft");
  if (!r.ok()) return r.error();
  if (r->ok()) return {};
  return net::Error::New(fmt::format("nft не принял правила: {}", r->why()));
}

net::Error InstallDNSGuard(const GuardSpec& spec) {
  auto rules = GuardRules(spec);
  if (!rules.ok()) {
    RemoveDNSGuard();
    return rules.error();
  }
  net::Error e = RunNft(*rules);
  if (e.ok()) return e;
  // A table of another layout (an older version's chains) may refuse being flushed into this one:
  // once more on a clean slate. A refused script changed nothing (one transaction), but an earlier
  // guard may still stand, and a guard reported missing must not be there.
  RemoveDNSGuard();
  if (e = RunNft(*rules); e.ok()) return e;
  RemoveDNSGuard();
  return e;
}

net::Error DNSGuardTunnelUp() { return {}; }

net::Error RemoveDNSGuard() {
  // Without nft nothing of ours was installed (the service installs through it alone). Deleting
  // makes the kernel wait for readers of the old rules, so a missing table is asked about first:
  // every start removes the guard, and there is mostly none.
  if (systemNft().empty() || !DNSGuardInPlace()) return {};
  net::Error e = RunNft(RemoveRules());
  if (!e.ok() && !DNSGuardInPlace()) return {};  // gone meanwhile
  return e;
}

const char* DNSGuardAbsentText() { return "правил nftables нет"; }

bool DNSGuardInPlace() {
  // The listing itself is not read: nft fails it exactly when the table is missing.
  return RunNft(fmt::format("list table {} {}\n", kGuardFamily, kGuardTable)).ok();
}

}  // namespace tervik::sysnet
