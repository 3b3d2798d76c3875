// The IP Helper table and the small conversions the Windows files of this package share.
#include "client/sysnet/iphlp_windows.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "client/net/iowait.h"
#include "client/net/win.h"

namespace tervik::sysnet::detail {

namespace {

template <class Fn>
void Resolve(HMODULE lib, Fn& fn, const char* name) {
  // Casting through FARPROC is how a resolved export gets its real type.
  fn = lib ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(lib, name))) : nullptr;
}

IpHelper Load() {
  IpHelper t;
  // From the system folder only: never a library of that name beside the program or in PATH.
  HMODULE lib = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  Resolve(lib, t.GetIpForwardTable2, "GetIpForwardTable2");
  Resolve(lib, t.FreeMibTable, "FreeMibTable");
  Resolve(lib, t.GetIfEntry2, "GetIfEntry2");
  Resolve(lib, t.GetIpInterfaceEntry, "GetIpInterfaceEntry");
  Resolve(lib, t.ConvertInterfaceLuidToAlias, "ConvertInterfaceLuidToAlias");
  Resolve(lib, t.InitializeIpForwardEntry, "InitializeIpForwardEntry");
  Resolve(lib, t.CreateIpForwardEntry2, "CreateIpForwardEntry2");
  Resolve(lib, t.GetIpForwardEntry2, "GetIpForwardEntry2");
  Resolve(lib, t.DeleteIpForwardEntry2, "DeleteIpForwardEntry2");
  Resolve(lib, t.GetBestRoute2, "GetBestRoute2");
  Resolve(lib, t.NotifyRouteChange2, "NotifyRouteChange2");
  Resolve(lib, t.NotifyIpInterfaceChange, "NotifyIpInterfaceChange");
  Resolve(lib, t.CancelMibChangeNotify2, "CancelMibChangeNotify2");
  Resolve(lib, t.GetAdaptersAddresses, "GetAdaptersAddresses");
  return t;  // the library stays loaded for the life of the process
}

}  // namespace

const IpHelper& SystemIpHelper() {
  static const IpHelper t = Load();
  return t;
}

net::Error MissingFunction(std::string_view name) {
  return net::Error::New(fmt::format("нет функции {} в iphlpapi.dll: эта версия Windows её не поддерживает", name));
}

std::string Utf8(const wchar_t* s) { return s ? net::win::Narrow(s) : std::string(); }

net::Error WinError(std::string_view what, DWORD code) {
  return net::Error::New(fmt::format("{}: {}", what, net::win::ErrorText(code)));
}

std::optional<SOCKADDR_INET> ParseAddress(std::string_view text) {
  // Only the plain forms: no scope, no brackets, no spaces, and within bounds before inet_pton.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
    if (!ok) return std::nullopt;
  }
  net::StartSockets();  // inet_pton and inet_ntop are Winsock's
  std::string s(text);
  SOCKADDR_INET a;
  std::memset(&a, 0, sizeof a);
  if (inet_pton(AF_INET, s.c_str(), &a.Ipv4.sin_addr) == 1) {
    a.si_family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), &a.Ipv6.sin6_addr) == 1) {
    a.si_family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

std::string AddressText(const SOCKADDR_INET& a) {
  net::StartSockets();  // inet_pton and inet_ntop are Winsock's
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.si_family == AF_INET) {
    if (a.Ipv4.sin_addr.s_addr == 0) return {};
    if (!inet_ntop(AF_INET, &a.Ipv4.sin_addr, buf, sizeof buf)) return {};
    return buf;
  }
  if (a.si_family == AF_INET6) {
    static const IN6_ADDR zero{};
    if (std::memcmp(&a.Ipv6.sin6_addr, &zero, sizeof zero) == 0) return {};
    if (!inet_ntop(AF_INET6, &a.Ipv6.sin6_addr, buf, sizeof buf)) return {};
    return buf;
  }
  return {};
}

std::optional<IP_ADDRESS_PREFIX> ParsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = ParseAddress(text.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  unsigned bits = 0;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (len.empty() || len.size() > 3 || ec != std::errc() || end != len.data() + len.size()) return std::nullopt;
  if (bits > (addr->si_family == AF_INET ? 32u : 128u)) return std::nullopt;
  IP_ADDRESS_PREFIX p;
  std::memset(&p, 0, sizeof p);
  p.Prefix = *addr;
  p.PrefixLength = static_cast<UINT8>(bits);
  return p;
}

}  // namespace tervik::sysnet::detail
