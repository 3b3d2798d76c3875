/*
 * Adapts the free functions of winnet to the Network interface, so callers can work through an
 * object; each method forwards its arguments and holds no state.
 */
#include "client/winnet/network.h"

namespace tervik::winnet {

namespace {

class SystemNetwork final : public Network {
 public:
  // The winnet:: qualifier is required here and below: a bare name would find the member itself
  // and recurse without end.
  net::Result<Route> DefaultRoute(std::string_view own) override { return winnet::DefaultRoute(own); }
  bool IPv6Usable(std::string_view own) override { return winnet::IPv6Usable(own); }
  AddResult AddBypass(const Route& via, const SaveFn& save,
                      const std::vector<std::string>& networks) override {
    return winnet::AddBypass(via, save, networks);
  }
  void RemoveBypass(const std::vector<Added>& routes) override { winnet::RemoveBypass(routes); }
  net::Result<std::string> RouteFor(std::string_view address) override {
    return winnet::RouteFor(address);
  }
  net::Result<StopFn> Watch(std::string_view own, std::function<void()> change) override {
    return winnet::Watch(own, std::move(change));
  }
  std::vector<std::string> Foreign(std::string_view own) override { return winnet::Foreign(own); }
};

}  // namespace

// Built on the first call, thread-safely, then shared; callers must not delete it.
Network& System() {
  static SystemNetwork n;
  return n;
}

}  // namespace tervik::winnet
