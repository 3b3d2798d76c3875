#include "client/sysnet/fake_network.h"

#include <algorithm>

#include <fmt/format.h>

namespace tervik::sysnet {

FakeNetwork::FakeNetwork() : default_(Route{2, 2, "eth0", "192.168.1.1"}) {}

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

AddResult FakeNetwork::AddBypass(const Route& via, const SaveFn& save,
                                 const std::vector<std::string>& networks) {
  return AddBypassWith(via, save, networks, [&](const Added& e) -> net::Error {
    record(fmt::format("AddBypass {} {}", via.Key(), e.Prefix));
    net::MutexLock lk(mu_);
    if (auto it = fail_.find(e.Prefix); it != fail_.end()) return it->second;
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
    existing_.erase(r.Prefix);
  }
}

net::Result<std::string> FakeNetwork::RouteFor(std::string_view address) {
  record(fmt::format("RouteFor {}", address));
  net::MutexLock lk(mu_);
  if (auto it = routeFor_.find(std::string(address)); it != routeFor_.end()) return it->second;
  if (!default_.ok()) return default_.error();
  return default_->Alias;
}

net::Result<StopFn> FakeNetwork::Watch(std::string_view own, std::function<void()> change) {
  record(fmt::format("Watch {}", own));
  net::MutexLock lk(mu_);
  if (!watchErr_.ok()) return watchErr_;
  change_ = std::move(change);
  uint64_t gen = ++watchGen_;
  StopFn stop = [this, gen] {
    net::MutexLock lk(mu_);
    if (watchGen_ != gen || !change_) return;  // stopped already, or a newer watch runs
    change_ = nullptr;
    lines_.push_back("StopWatch");
  };
  return stop;
}

std::vector<std::string> FakeNetwork::Foreign(std::string_view own) {
  record(fmt::format("Foreign {}", own));
  net::MutexLock lk(mu_);
  return foreign_;
}

net::Error FakeNetwork::InstallDNSGuard(const GuardSpec& spec) {
  record(fmt::format("InstallDNSGuard {} ipv6={} mark={:#010x}", spec.Tunnel, spec.IPv6 ? 1 : 0, spec.Mark));
  net::MutexLock lk(mu_);
  // The real guard refuses what it cannot write safely; so does the fake.
  if (auto rules = GuardRules(spec); !rules.ok()) {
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

net::Error FakeNetwork::RemoveDNSGuard() {
  record("RemoveDNSGuard");
  net::MutexLock lk(mu_);
  guard_.reset();
  return {};
}

bool FakeNetwork::DNSGuardInPlace() {
  record("DNSGuardInPlace");
  net::MutexLock lk(mu_);
  return guard_.has_value();
}

}  // namespace tervik::sysnet
