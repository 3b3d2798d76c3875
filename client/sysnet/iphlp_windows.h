// The IP Helper functions the Windows files of this package call, as one table of pointers resolved
// from iphlpapi.dll at first use. Some are missing on older systems and under wine (the route-editing
// ones, GetIpInterfaceEntry): a missing one is an empty pointer, and the call that needs it fails
// with an error naming it instead of aborting the process.
//
// Every piece of Windows route, watch and adapter logic takes the table it works through, so tests
// hand it a fake (an in-memory route table) and the system's functions are used only by the public
// calls of route.h and network.h. Included by Windows files and Windows tests only.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/net/error.h"
#include "client/sysnet/network.h"
#include "client/sysnet/route.h"

namespace tervik::sysnet::detail {

struct IpHelper {
  decltype(&::GetIpForwardTable2) GetIpForwardTable2 = nullptr;
  decltype(&::FreeMibTable) FreeMibTable = nullptr;
  decltype(&::GetIfEntry2) GetIfEntry2 = nullptr;
  decltype(&::GetIpInterfaceEntry) GetIpInterfaceEntry = nullptr;
  decltype(&::ConvertInterfaceLuidToAlias) ConvertInterfaceLuidToAlias = nullptr;
  decltype(&::InitializeIpForwardEntry) InitializeIpForwardEntry = nullptr;
  decltype(&::CreateIpForwardEntry2) CreateIpForwardEntry2 = nullptr;
  decltype(&::GetIpForwardEntry2) GetIpForwardEntry2 = nullptr;
  decltype(&::DeleteIpForwardEntry2) DeleteIpForwardEntry2 = nullptr;
  decltype(&::GetBestRoute2) GetBestRoute2 = nullptr;
  decltype(&::NotifyRouteChange2) NotifyRouteChange2 = nullptr;
  decltype(&::NotifyIpInterfaceChange) NotifyIpInterfaceChange = nullptr;
  decltype(&::CancelMibChangeNotify2) CancelMibChangeNotify2 = nullptr;
  decltype(&::GetAdaptersAddresses) GetAdaptersAddresses = nullptr;
};

// This system's iphlpapi.dll, resolved once; an empty table when the library cannot be loaded.
const IpHelper& SystemIpHelper();

// "нет функции <name> в iphlpapi.dll ...": what a call that needs a missing function answers.
net::Error MissingFunction(std::string_view name);
// A Windows error code with the system's text for it: "<what>: <text> (code <code>)".
net::Error WinError(std::string_view what, DWORD code);
// NUL-terminated UTF-16 text of the system as UTF-8; empty for none.
std::string Utf8(const wchar_t* s);

// Address text to a socket address and back. The text is a plain IPv4 or IPv6 address without a
// prefix length; empty when it does not parse. The text of an unspecified address is empty: a
// route on a link without a gateway has no next hop.
std::optional<SOCKADDR_INET> ParseAddress(std::string_view text);
std::string AddressText(const SOCKADDR_INET& a);
// "address/length" with the length in range for the family.
std::optional<IP_ADDRESS_PREFIX> ParsePrefix(std::string_view text);

// The route logic of route.h and network.h over one table.
net::Result<Route> DefaultRouteOn(const IpHelper& api, Family family, std::string_view skip);
// The value read from the registry (none when the key or value is missing) decides first.
bool IPv6DisabledBy(std::optional<DWORD> disabledComponents);
bool IPv6UsableOn(const IpHelper& api, std::optional<DWORD> disabledComponents, std::string_view own);
// DisabledComponents under HKLM\SYSTEM\CurrentControlSet\Services\Tcpip6\Parameters, or under the
// given key (tests use a key of their own).
inline constexpr const wchar_t* kTcpip6Parameters = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters";
std::optional<DWORD> ReadDisabledComponents(HKEY root = HKEY_LOCAL_MACHINE, const wchar_t* subkey = kTcpip6Parameters);
AddResult AddBypassOn(const IpHelper& api, const Route& via, const SaveFn& save,
                      const std::vector<std::string>& networks);
void RemoveBypassOn(const IpHelper& api, const std::vector<Added>& routes);
net::Result<std::string> RouteForOn(const IpHelper& api, std::string_view address);
std::vector<std::string> ForeignOn(const IpHelper& api, std::string_view own);
net::Result<StopFn> WatchOn(const IpHelper& api, std::string_view own, std::function<void()> change,
                            std::chrono::milliseconds settle);

// Bypass routes carry the lowest route metric, so they win over the tunnel's own routes.
inline constexpr ULONG kBypassMetric = 1;

}  // namespace tervik::sysnet::detail
