// Routes through IP Helper: the routing table and adapter entries for the default route, route
// creation and removal for bypass routes, the system's best route for one address. Every function
// comes from the table of iphlp_windows.h.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/net/text.h"
#include "client/sysnet/iphlp_windows.h"
#include "client/sysnet/route.h"

namespace tervik::sysnet {

namespace detail {

namespace {

bool SameName(std::string_view a, std::string_view b) { return net::ToLower(a) == net::ToLower(b); }

// The first of the listed functions that the table lacks, as the error of a call that needs them all.
net::Error Need(std::initializer_list<std::pair<bool, const char*>> fns) {
  for (const auto& [present, name] : fns) {
    if (!present) return MissingFunction(name);
  }
  return {};
}

// A routing table from GetIpForwardTable2, given back with FreeMibTable.
class RouteTable {
 public:
  RouteTable(const IpHelper& api, MIB_IPFORWARD_TABLE2* t) : api_(api), t_(t) {}
  ~RouteTable() {
    if (t_) api_.FreeMibTable(t_);
  }
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;
  const MIB_IPFORWARD_TABLE2* operator->() const { return t_; }

 private:
  const IpHelper& api_;
  MIB_IPFORWARD_TABLE2* t_;
};

std::optional<std::string> AliasOf(const IpHelper& api, const NET_LUID& luid) {
  wchar_t alias[NDIS_IF_MAX_STRING_SIZE + 1] = {};
  if (api.ConvertInterfaceLuidToAlias(&luid, alias, NDIS_IF_MAX_STRING_SIZE + 1) != NO_ERROR) return std::nullopt;
  alias[NDIS_IF_MAX_STRING_SIZE] = L'\0';
  return Utf8(alias);
}

// The destination and next hop of one stored entry, or an error saying which does not parse. An
// empty next hop is the unspecified address of the network's family (an on-link route).
struct Target {
  IP_ADDRESS_PREFIX dst;
  SOCKADDR_INET hop;
};

net::Result<Target> TargetOf(const Added& e) {
  auto dst = ParsePrefix(e.Prefix);
  if (!dst) return net::Error::New("неверная сеть");
  Target t;
  t.dst = *dst;
  std::memset(&t.hop, 0, sizeof t.hop);
  t.hop.si_family = dst->Prefix.si_family;
  if (!e.NextHop.empty()) {
    auto gw = ParseAddress(e.NextHop);
    if (!gw) return net::Error::New(fmt::format("неверный шлюз {}", e.NextHop));
    if (gw->si_family != dst->Prefix.si_family) return net::Error::New("шлюз другого семейства адресов");
    t.hop = *gw;
  }
  return t;
}

}  // namespace

net::Result<Route> DefaultRouteOn(const IpHelper& api, Family family, std::string_view skip) {
  if (auto err = Need({{api.GetIpForwardTable2 != nullptr, "GetIpForwardTable2"},
                       {api.FreeMibTable != nullptr, "FreeMibTable"},
                       {api.GetIfEntry2 != nullptr, "GetIfEntry2"},
                       {api.ConvertInterfaceLuidToAlias != nullptr, "ConvertInterfaceLuidToAlias"},
                       {api.GetIpInterfaceEntry != nullptr, "GetIpInterfaceEntry"}});
      !err.ok())
    return err;
  const ADDRESS_FAMILY af = family == Family::IPv4 ? AF_INET : AF_INET6;
  MIB_IPFORWARD_TABLE2* raw = nullptr;
  if (DWORD rc = api.GetIpForwardTable2(af, &raw); rc != NO_ERROR) return WinError("GetIpForwardTable2", rc);
  RouteTable table(api, raw);

  std::optional<Route> best;
  ULONG64 bestCost = 0;
  for (ULONG i = 0; i < table->NumEntries; i++) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    if (row.DestinationPrefix.PrefixLength != 0) continue;
    MIB_IF_ROW2 link;
    std::memset(&link, 0, sizeof link);
    link.InterfaceLuid = row.InterfaceLuid;
    if (api.GetIfEntry2(&link) != NO_ERROR || link.OperStatus != IfOperStatusUp) continue;
    auto alias = AliasOf(api, row.InterfaceLuid);
    if (!alias || SameName(*alias, skip)) continue;
    MIB_IPINTERFACE_ROW ip;
    std::memset(&ip, 0, sizeof ip);
    ip.Family = af;
    ip.InterfaceLuid = row.InterfaceLuid;
    if (api.GetIpInterfaceEntry(&ip) != NO_ERROR) continue;
    // What Windows itself ranks routes by: the route's metric plus the adapter's.
    ULONG64 cost = ULONG64(row.Metric) + ip.Metric;
    if (best && cost >= bestCost) continue;
    best = Route{row.InterfaceLuid.Value, row.InterfaceIndex, *alias, AddressText(row.NextHop)};
    bestCost = cost;
  }
  if (!best) return ErrNoNetwork();
  return *best;
}

bool IPv6DisabledBy(std::optional<DWORD> v) { return v && ((*v & 0x11) != 0 || *v == 0xFF); }

bool IPv6UsableOn(const IpHelper& api, std::optional<DWORD> disabledComponents, std::string_view own) {
  if (IPv6DisabledBy(disabledComponents)) return false;
  return DefaultRouteOn(api, Family::IPv6, own).ok();
}

std::optional<DWORD> ReadDisabledComponents(HKEY root, const wchar_t* subkey) {
  DWORD v = 0, size = sizeof v;
  if (RegGetValueW(root, subkey, L"DisabledComponents", RRF_RT_REG_DWORD, nullptr, &v, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return v;
}

AddResult AddBypassOn(const IpHelper& api, const Route& via, const SaveFn& save,
                      const std::vector<std::string>& networks) {
  return AddBypassWith(via, save, networks, [&](const Added& e) -> net::Error {
    if (auto err = Need({{api.InitializeIpForwardEntry != nullptr, "InitializeIpForwardEntry"},
                         {api.CreateIpForwardEntry2 != nullptr, "CreateIpForwardEntry2"}});
        !err.ok())
      return err;
    auto t = TargetOf(e);
    if (!t) return t.error();
    MIB_IPFORWARD_ROW2 row;
    api.InitializeIpForwardEntry(&row);
    row.InterfaceLuid.Value = e.LUID;
    row.DestinationPrefix = t->dst;
    row.NextHop = t->hop;
    row.Metric = kBypassMetric;
    row.Protocol = RouteProtocolNetMgmt;  // a static route
    DWORD rc = api.CreateIpForwardEntry2(&row);
    // Windows keys a route by adapter, destination and next hop: "already there" is this route.
    if (rc == ERROR_OBJECT_ALREADY_EXISTS) return ErrRouteExists();
    if (rc != NO_ERROR) return WinError("CreateIpForwardEntry2", rc);
    return {};
  });
}

void RemoveBypassOn(const IpHelper& api, const std::vector<Added>& routes) {
  // A system without the delete lacks the create too (wine), so it cannot hold routes of ours.
  if (!api.DeleteIpForwardEntry2) return;
  for (const auto& e : routes) {
    auto t = TargetOf(e);
    if (!t) continue;
    MIB_IPFORWARD_ROW2 row;
    std::memset(&row, 0, sizeof row);
    row.InterfaceLuid.Value = e.LUID;
    row.DestinationPrefix = t->dst;
    row.NextHop = t->hop;
    // Looked up first so the delete names the stored row; a route gone meanwhile is skipped.
    if (api.GetIpForwardEntry2 && api.GetIpForwardEntry2(&row) != NO_ERROR) continue;
    (void)api.DeleteIpForwardEntry2(&row);
  }
}

net::Result<std::string> RouteForOn(const IpHelper& api, std::string_view address) {
  if (auto err = Need({{api.GetBestRoute2 != nullptr, "GetBestRoute2"},
                       {api.ConvertInterfaceLuidToAlias != nullptr, "ConvertInterfaceLuidToAlias"}});
      !err.ok())
    return err;
  auto dst = ParseAddress(address);
  if (!dst) return net::Error::New(fmt::format("неверный адрес {}", net::Quote(address)));
  MIB_IPFORWARD_ROW2 row;
  std::memset(&row, 0, sizeof row);
  SOCKADDR_INET source;
  std::memset(&source, 0, sizeof source);
  if (DWORD rc = api.GetBestRoute2(nullptr, 0, nullptr, &*dst, 0, &row, &source); rc != NO_ERROR)
    return WinError(fmt::format("нет маршрута к {}", address), rc);
  auto alias = AliasOf(api, row.InterfaceLuid);
  if (!alias) return net::Error::New(fmt::format("адаптер {} не читается", row.InterfaceLuid.Value));
  return *alias;
}

}  // namespace detail

using namespace detail;

net::Result<Route> defaultRoute(Family family, std::string_view skip) {
  return DefaultRouteOn(SystemIpHelper(), family, skip);
}

net::Result<Route> DefaultRoute(std::string_view skip) { return defaultRoute(Family::IPv4, skip); }

bool IPv6Usable(std::string_view own) { return IPv6UsableOn(SystemIpHelper(), ReadDisabledComponents(), own); }

AddResult AddBypass(const Route& via, const SaveFn& save, const std::vector<std::string>& networks) {
  return AddBypassOn(SystemIpHelper(), via, save, networks);
}

void RemoveBypass(const std::vector<Added>& routes) { RemoveBypassOn(SystemIpHelper(), routes); }

// On Windows the engine adds the tunnel's routes itself and takes them away with its adapter.
TunnelResult AddTunnelRoutes(const net::Context&, const TunnelSpec&, const TunnelRecord& have, const TunnelSaveFn&) {
  return {have, {}};
}

void RemoveTunnelRoutes(const TunnelRecord&) {}

net::Result<std::string> RouteFor(std::string_view address) { return RouteForOn(SystemIpHelper(), address); }

}  // namespace tervik::sysnet
