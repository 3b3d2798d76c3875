/*
 * Stands in for the network layer with plain in-memory state. The setters store answers and
 * failures under mu_; the overrides log a line, then read or change that state under the same
 * lock. record() takes mu_ itself, so it has to run while the lock is free, which shapes the order
 * of steps in the methods that log. Bypass and tunnel routes go through AddBypassWith and
 * AddTunnelWith, for which this code supplies the operations. Callbacks run with mu_ released, so
 * they may call back into the fake.
 */
#include "client/sysnet/fake_network.h"

#include <algorithm>

#include <fmt/format.h>

namespace tervik::sysnet {

FakeNetwork::FakeNetwork() : default_(Route{2, 2, "eth0", "192.168.1.1"}) {}

// Locks for itself, so a caller logs first and locks afterwards. The line and the state change
// that follows are two separate critical sections, and another thread may get in between.
void FakeNetwork::record(std::string line) {
  net::MutexLock lk(mu_);
  lines_.push_back(std::move(line));
}

void FakeNetwork::SetDefaultRoute(net::Result<Route> r) {
  net::MutexLock lk(mu_);
  default_ = std::move(r);
}

void FakeNetwork::SetIPv6Usable(bool usable) {
  net::MutexLock lk(mu_);
  ipv6_ = usable;
}

void FakeNetwork::FailRoute(const std::string& network, net::Error err) {
  net::MutexLock lk(mu_);
  fail_[network] = std::move(err);
}

void FakeNetwork::ExistingRoute(const std::string& network) {
  net::MutexLock lk(mu_);
  existing_.insert(network);
}

void FakeNetwork::SetRouteFor(const std::string& address, net::Result<std::string> alias) {
  net::MutexLock lk(mu_);
  routeFor_.insert_or_assign(address, std::move(alias));
}

void FakeNetwork::SetForeign(std::vector<std::string> names) {
  net::MutexLock lk(mu_);
  foreign_ = std::move(names);
}

void FakeNetwork::FailWatch(net::Error err) {
  net::MutexLock lk(mu_);
  watchErr_ = std::move(err);
}

void FakeNetwork::FailDNSGuard(net::Error err) {
  net::MutexLock lk(mu_);
  guardErr_ = std::move(err);
}

std::optional<GuardSpec> FakeNetwork::Guard() const {
  net::MutexLock lk(mu_);
  return guard_;
}

std::vector<std::string> FakeNetwork::Lines() const {
  net::MutexLock lk(mu_);
  return lines_;
}

void FakeNetwork::ClearLines() {
  net::MutexLock lk(mu_);
  lines_.clear();
}

std::vector<Added> FakeNetwork::Installed() const {
  net::MutexLock lk(mu_);
  return installed_;
}

bool FakeNetwork::Watching() const {
  net::MutexLock lk(mu_);
  return static_cast<bool>(change_);
}

bool FakeNetwork::TriggerChange() {
  std::function<void()> fn;
  {
    net::MutexLock lk(mu_);
    // Copied so that the call below runs unlocked: the function may log or stop its own watch, and
    // both take mu_. A stop that lands after the copy does not hold back this one call.
    fn = change_;
  }
  if (!fn) return false;
  fn();
  return true;
}

net::Result<Route> FakeNetwork::DefaultRoute(std::string_view own) {
  record(fmt::format("DefaultRoute {}", own));
  net::MutexLock lk(mu_);
  return default_;
}

bool FakeNetwork::IPv6Usable(std::string_view own) {
  record(fmt::format("IPv6Usable {}", own));
  net::MutexLock lk(mu_);
  return ipv6_;
}

AddResult FakeNetwork::AddBypass(const Route& via, const SaveFn& save, const std::vector<std::string>& networks) {
  return AddBypassWith(via, save, networks, [&](const Added& e) -> net::Error {
    record(fmt::format("AddBypass {} {}", via.Key(), e.Prefix));
    net::MutexLock lk(mu_);
    // A set failure wins over an existing route, is already logged at this point and leaves
    // installed_ as it was.
    if (auto it = fail_.find(e.Prefix); it != fail_.end()) return it->second;
    // Two ways to be there: a prefix named by ExistingRoute matches whatever the adapter or next
    // hop, while an installed entry has to equal e as a whole.
    bool there = existing_.count(e.Prefix) > 0 ||
                 std::any_of(installed_.begin(), installed_.end(), [&](const Added& a) { return a == e; });
    if (!there) installed_.push_back(e);
    return there ? ErrRouteExists() : net::Error();
  });
}

void FakeNetwork::RemoveBypass(const std::vector<Added>& routes) {
  for (const auto& r : routes) {
    record(fmt::format("RemoveBypass {} {} {}", r.LUID, r.Prefix, r.NextHop));
    net::MutexLock lk(mu_);
    std::erase(installed_, r);
    // A prefix set by ExistingRoute is forgotten too, so a later AddBypass of it creates an entry
    // in installed_.
    existing_.erase(r.Prefix);
  }
}

void FakeNetwork::SetRPFilter(const std::string& link, int value) {
  net::MutexLock lk(mu_);
  rp_[link] = value;
}

void FakeNetwork::FailTunnelDevice(net::Error err) {
  net::MutexLock lk(mu_);
  deviceErr_ = std::move(err);
}

void FakeNetwork::FailTunnelRoute(const std::string& network, net::Error err) {
  net::MutexLock lk(mu_);
  tunnelFail_[network] = std::move(err);
}

void FakeNetwork::SetIPv6Off(bool off) {
  net::MutexLock lk(mu_);
  ipv6Off_ = off;
}

std::vector<std::string> FakeNetwork::TunnelRoutes() const {
  net::MutexLock lk(mu_);
  return tunnelRoutes_;
}

std::vector<std::string> FakeNetwork::Blocked() const {
  net::MutexLock lk(mu_);
  return blocked_;
}

int FakeNetwork::RPFilter(const std::string& link) const {
  net::MutexLock lk(mu_);
  auto it = rp_.find(link);
  return it == rp_.end() ? 0 : it->second;
}

TunnelResult FakeNetwork::AddTunnelRoutes(const net::Context&, const TunnelSpec& spec, const TunnelRecord& have,
                                          const TunnelSaveFn& save) {
  record(fmt::format("AddTunnelRoutes {} {} ipv6={}", spec.Device, spec.Physical, spec.IPv6 ? 1 : 0));
  // A route already there counts as added, as the real kernel's "exists" for the same route does.
  auto add = [this](bool block, const std::string& entry, const std::string& network,
                    const std::string& line) -> net::Error {
    // Logged before the checks, so a refused or repeated attempt shows in Lines too.
    record(line);
    net::MutexLock lk(mu_);
    std::vector<std::string>& to = block ? blocked_ : tunnelRoutes_;
    // Keyed by the bare network, so one FailTunnelRoute covers both the route and the block of
    // that network, on any device.
    if (auto it = tunnelFail_.find(network); it != tunnelFail_.end()) return it->second;
    if (std::find(to.begin(), to.end(), entry) != to.end()) return ErrRouteExists();
    to.push_back(entry);
    return {};
  };
  TunnelOps ops;
  ops.waitDevice = [this](const std::string&) {
    net::MutexLock lk(mu_);
    return deviceErr_;
  };
  ops.strictRP = [this](const std::string& link) -> net::Result<int> {
    // The larger of the two values counts, and only 1 is strict. all=1, own=0 gives 0, the link's
    // own value; all=2, own=1 gives a maximum of 2 and so -1. RemoveTunnelRoutes restores only
    // values from 0 up.
    int all = RPFilter("all"), own = RPFilter(link);
    return std::max(all, own) == 1 ? own : -1;
  };
  ops.setRP = [this](const std::string& link, int value) {
    // Logged here because SetRPFilter doubles as the tests' setter and writes no line.
    record(fmt::format("SetRPFilter {} {}", link, value));
    SetRPFilter(link, value);
    return net::Error();
  };
  // This lambda and addBlock hold the local add by reference, so ops is good only during this
  // call.
  ops.addRoute = [&](const std::string& device, const std::string& network) {
    return add(false, device + " " + network, network, fmt::format("AddTunnelRoute {} {}", device, network));
  };
  ops.addBlock = [&](const std::string& network) {
    return add(true, network, network, fmt::format("BlockRoute {}", network));
  };
  ops.removeBlock = [this](const std::string& network) {
    record(fmt::format("UnblockRoute {}", network));
    net::MutexLock lk(mu_);
    std::erase(blocked_, network);
  };
  ops.ipv6On = [this] {
    net::MutexLock lk(mu_);
    return !ipv6Off_;
  };
  return AddTunnelWith(spec, have, save, ops);
}

void FakeNetwork::FailResolver(net::Error err) {
  net::MutexLock lk(mu_);
  resolverErr_ = std::move(err);
}

std::string FakeNetwork::Resolver() const {
  net::MutexLock lk(mu_);
  return resolver_;
}

ResolverResult FakeNetwork::PointResolver(const ResolverSpec& spec, const ResolverRecord& have,
                                          const ResolverSaveFn& save) {
  ResolverRecord rec{.Kind = "file", .Link = spec.Link, .Was = "none", .Wrote = "nameserver " + spec.Server + "\n"};
  // The record is saved before the resolver changes, and only when it differs from the one held.
  // If the save fails, nothing has changed and the caller gets its old record back.
  if (rec != have) {
    if (net::Error e = save(rec); !e.ok()) return {have, e};
  }
  net::MutexLock lk(mu_);
  if (!resolverErr_.ok()) return {rec, resolverErr_};
  resolver_ = spec.Link + " " + spec.Server;
  return {rec, {}};
}

void FakeNetwork::RemoveTunnelRoutes(const TunnelRecord& rec) {
  record("RemoveTunnelRoutes");
  if (!rec.Resolver.empty()) {
    net::MutexLock lk(mu_);
    resolver_.clear();
  }
  for (const auto& network : rec.Routes) {
    std::string entry = rec.Device + " " + network;
    bool there;
    {
      // The lookup result is carried out of the locked block because record() locks again. A route
      // already gone is skipped without a line.
      net::MutexLock lk(mu_);
      there = std::find(tunnelRoutes_.begin(), tunnelRoutes_.end(), entry) != tunnelRoutes_.end();
      std::erase(tunnelRoutes_, entry);
    }
    if (there) record(fmt::format("RemoveTunnelRoute {}", entry));
  }
  for (const auto& network : rec.Blocked) {
    bool there;
    {
      net::MutexLock lk(mu_);
      there = std::find(blocked_.begin(), blocked_.end(), network) != blocked_.end();
      std::erase(blocked_, network);
    }
    if (there) record(fmt::format("UnblockRoute {}", network));
  }
  // As the real one: put back only while the link still holds the loosened value.
  if (rec.RPOld >= 0 && !rec.RPLink.empty() && RPFilter(rec.RPLink) == 2) {
    record(fmt::format("SetRPFilter {} {}", rec.RPLink, rec.RPOld));
    SetRPFilter(rec.RPLink, rec.RPOld);
  }
}

net::Result<std::string> FakeNetwork::RouteFor(std::string_view address) {
  record(fmt::format("RouteFor {}", address));
  net::MutexLock lk(mu_);
  // Matches the exact address text, not a prefix. An unset address gets the default route's alias,
  // or its error when that is what was set.
  if (auto it = routeFor_.find(std::string(address)); it != routeFor_.end()) return it->second;
  if (!default_.ok()) return default_.error();
  return default_->Alias;
}

net::Result<StopFn> FakeNetwork::Watch(std::string_view own, std::function<void()> change) {
  record(fmt::format("Watch {}", own));
  net::MutexLock lk(mu_);
  // Checked before change_ is replaced, so a failed Watch leaves a running one in place.
  if (!watchErr_.ok()) return watchErr_;
  change_ = std::move(change);
  // Each watch gets its own number. If a second one starts, watchGen_ goes from 1 to 2, and the
  // first stop function, holding 1, no longer ends the second.
  uint64_t gen = ++watchGen_;
  StopFn stop = [this, gen] {
    net::MutexLock lk(mu_);
    if (watchGen_ != gen || !change_) return;  // stopped already, or a newer watch runs
    change_ = nullptr;
    // Pushed directly: mu_ is held here, and record() would take it again.
    lines_.push_back("StopWatch");
  };
  return stop;
}

std::vector<std::string> FakeNetwork::Foreign(std::string_view own) {
  record(fmt::format("Foreign {}", own));
  net::MutexLock lk(mu_);
  return foreign_;
}

void FakeNetwork::BeforeGuardInstall(std::function<void()> before) {
  net::MutexLock lk(mu_);
  beforeInstall_ = std::move(before);
}

net::Error FakeNetwork::InstallDNSGuard(const GuardSpec& spec) {
  std::function<void()> before;
  {
    net::MutexLock lk(mu_);
    before = beforeInstall_;
  }
  // Runs before the line is logged and the guard replaced, so during the hook Guard() still shows
  // the earlier state.
  if (before) before();
  record(fmt::format("InstallDNSGuard {} ipv6={} group={}", spec.Tunnel, spec.IPv6 ? 1 : 0, spec.Group));
  net::MutexLock lk(mu_);
  // The real guard refuses what it cannot write safely; so does the fake.
  if (auto rules = GuardRules(spec); !rules.ok()) {
    // The spec is checked ahead of guardErr_, so a bad spec reports its own error. Either refusal
    // also drops a guard installed earlier.
    guard_.reset();
    return rules.error();
  }
  if (!guardErr_.ok()) {
    guard_.reset();
    return guardErr_;
  }
  guard_ = spec;
  return {};
}

net::Error FakeNetwork::DNSGuardTunnelUp() {
  record("DNSGuardTunnelUp");
  net::MutexLock lk(mu_);
  // As on Linux, where the rule names the adapter; a missing guard is the Windows error.
  if (!guard_) return net::Error::New("защита от утечки DNS не установлена");
  return {};
}

void FakeNetwork::BeforeGuardRemoval(std::function<void()> before) {
  net::MutexLock lk(mu_);
  beforeRemoval_ = std::move(before);
}

net::Error FakeNetwork::RemoveDNSGuard() {
  std::function<void()> before;
  {
    net::MutexLock lk(mu_);
    before = beforeRemoval_;
  }
  if (before) before();
  record("RemoveDNSGuard");
  net::MutexLock lk(mu_);
  guard_.reset();
  return {};
}

bool FakeNetwork::DNSGuardInPlace() {
  // Asking is logged too; Guard() reads the same state without a line.
  record("DNSGuardInPlace");
  net::MutexLock lk(mu_);
  return guard_.has_value();
}

}  // namespace tervik::sysnet
