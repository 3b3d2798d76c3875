// An in-memory IP Helper for the Windows tests: adapters, one route table of both families and the
// two notifications, behind a table of the same function pointers as the system's. The functions
// work on one process-wide fake (the table holds plain pointers, without a context); tests reset
// it in their set-up. Touches nothing of the machine, so the tests run the same under wine and on
// Windows.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/sysnet/iphlp_windows.h"

namespace tervik::sysnet::testing {

// The LUID is the key for lookups; index is only reported back. Row() takes a route's interface
// index from the low 16 bits of the LUID, so give index that value where a test compares the two.
// The two failure flags act on different calls, so an adapter can be readable in one and not in
// the other.
struct FakeAdapter {
  uint64_t luid = 0;
  uint32_t index = 0;
  std::wstring alias;
  std::wstring description;
  bool up = true;
  ULONG metric = 0;         // the IPv4 and IPv6 interface metric
  bool unreadable = false;  // GetIfEntry2 fails for it
  bool noIpEntry = false;   // GetIpInterfaceEntry fails for it
};

// The system-style functions are private statics that find their state through Get() and are
// handed out by Table(). They and the helpers for tests lock mu, which is not recursive, so a
// function that holds it must not call another that locks. The data is public: tests set errors
// and read the logs directly, and such access takes no lock by itself.
class FakeIp {
 public:
  static FakeIp& Get() {
    static FakeIp f;
    return f;
  }

  // The instance lives as long as the process, so a field added to the class has to be reset here
  // too, or its value leaks into the next test. Registered callbacks are dropped without being
  // called.
  void Reset() {
    std::lock_guard lk(mu);
    adapters.clear();
    routes.clear();
    createFails.clear();
    tableError = NO_ERROR;
    adaptersError = NO_ERROR;
    routeNotifyError = interfaceNotifyError = NO_ERROR;
    tableReads = 0;
    cancelled.clear();
    routeCb = nullptr;
    ifCb = nullptr;
    routeCtx = ifCtx = nullptr;
    log.clear();
  }

  // The full table of fake functions.
  static detail::IpHelper Table() {
    detail::IpHelper t;
    t.GetIpForwardTable2 = GetIpForwardTable2;
    t.FreeMibTable = FreeMibTable;
    t.GetIfEntry2 = GetIfEntry2;
    t.GetIpInterfaceEntry = GetIpInterfaceEntry;
    t.ConvertInterfaceLuidToAlias = ConvertInterfaceLuidToAlias;
    t.InitializeIpForwardEntry = InitializeIpForwardEntry;
    t.CreateIpForwardEntry2 = CreateIpForwardEntry2;
    t.GetIpForwardEntry2 = GetIpForwardEntry2;
    t.DeleteIpForwardEntry2 = DeleteIpForwardEntry2;
    t.GetBestRoute2 = GetBestRoute2;
    t.NotifyRouteChange2 = NotifyRouteChange2;
    t.NotifyIpInterfaceChange = NotifyIpInterfaceChange;
    t.CancelMibChangeNotify2 = CancelMibChangeNotify2;
    t.GetAdaptersAddresses = GetAdaptersAddresses;
    return t;
  }

  // A route row; an empty next hop is the family's unspecified address.
  static MIB_IPFORWARD_ROW2 Row(uint64_t luid, const std::string& prefix, const std::string& hop, ULONG metric) {
    MIB_IPFORWARD_ROW2 r;
    std::memset(&r, 0, sizeof r);
    auto p = detail::ParsePrefix(prefix);
    if (!p) std::abort();  // a test's own typo
    r.InterfaceLuid.Value = luid;
    // The low 16 bits only: LUID 0x10007 gives index 7.
    r.InterfaceIndex = static_cast<NET_IFINDEX>(luid & 0xffff);
    r.DestinationPrefix = *p;
    // Set even without a hop, because SameAddr compares families first. With the family left at 0,
    // this row would not match one that carries a proper unspecified address.
    r.NextHop.si_family = p->Prefix.si_family;
    if (!hop.empty()) {
      auto h = detail::ParseAddress(hop);
      if (!h) std::abort();
      r.NextHop = *h;
    }
    r.Metric = metric;
    return r;
  }

  // Duplicates are not refused: Find returns the first adapter with a LUID, so a second one is
  // seen only in GetAdaptersAddresses.
  void AddAdapter(FakeAdapter a) {
    std::lock_guard lk(mu);
    adapters.push_back(std::move(a));
  }
  // Puts the row in directly, without the checks of CreateIpForwardEntry2: the adapter need not
  // exist, a duplicate is accepted and nothing is logged. No notification goes out either; a test
  // calls FireRoute for that.
  void AddRoute(uint64_t luid, const std::string& prefix, const std::string& hop, ULONG metric) {
    std::lock_guard lk(mu);
    routes.push_back(Row(luid, prefix, hop, metric));
  }
  // Changes the state silently; FireInterface is a separate step. An unknown LUID changes nothing.
  void SetUp(uint64_t luid, bool up) {
    std::lock_guard lk(mu);
    for (auto& a : adapters)
      if (a.luid == luid) a.up = up;
  }
  void ReplaceRoutes(std::vector<MIB_IPFORWARD_ROW2> rows) {
    std::lock_guard lk(mu);
    routes = std::move(rows);
  }
  // "luid prefix hop metric" of every route, in table order.
  std::vector<std::string> Routes() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& r : routes) out.push_back(Text(r));
    return out;
  }
  int TableReads() {
    std::lock_guard lk(mu);
    return tableReads;
  }
  // Calls the registered notifications as the system's threads would.
  void FireRoute() {
    PIPFORWARD_CHANGE_CALLBACK cb;
    void* ctx;
    {
      std::lock_guard lk(mu);
      // Function and context are copied under the lock and used after it is released. The callback
      // may read the route table, which locks mu again and would deadlock otherwise. It gets a
      // null row, so it can learn only that something changed.
      cb = routeCb;
      ctx = routeCtx;
    }
    if (cb) cb(ctx, nullptr, MibParameterNotification);
  }
  void FireInterface() {
    PIPINTERFACE_CHANGE_CALLBACK cb;
    void* ctx;
    {
      std::lock_guard lk(mu);
      cb = ifCb;
      ctx = ifCtx;
    }
    if (cb) cb(ctx, nullptr, MibParameterNotification);
  }
  bool Registered() {
    std::lock_guard lk(mu);
    // True while either one remains, so a test that expects false checks that both were cancelled.
    return routeCb || ifCb;
  }

  static std::string Text(const MIB_IPFORWARD_ROW2& r) {
    std::string hop = detail::AddressText(r.NextHop);
    return std::to_string(r.InterfaceLuid.Value) + " " + detail::AddressText(r.DestinationPrefix.Prefix) + "/" +
           std::to_string(r.DestinationPrefix.PrefixLength) + " " + (hop.empty() ? "-" : hop) + " " +
           std::to_string(r.Metric);
  }

  std::mutex mu;
  std::vector<FakeAdapter> adapters;
  std::vector<MIB_IPFORWARD_ROW2> routes;
  // The key has to be spelled as AddressText prints the address, plus "/" and the length. An entry
  // is not used up: it answers each create of that prefix until it is erased or Reset runs.
  std::map<std::string, DWORD> createFails;  // prefix text -> what creating it answers
  DWORD tableError = NO_ERROR;
  ULONG adaptersError = NO_ERROR;
  DWORD routeNotifyError = NO_ERROR;
  DWORD interfaceNotifyError = NO_ERROR;
  // Counts failed reads too, as it goes up before tableError is looked at.
  int tableReads = 0;
  std::vector<HANDLE> cancelled;
  std::vector<std::string> log;  // "create <text>", "delete <text>"
  PIPFORWARD_CHANGE_CALLBACK routeCb = nullptr;
  PIPINTERFACE_CHANGE_CALLBACK ifCb = nullptr;
  void* routeCtx = nullptr;
  void* ifCtx = nullptr;

  // Both values are only compared, never dereferenced; they just have to differ, so that a cancel
  // can tell which callback to drop.
  static inline HANDLE const kRouteHandle = reinterpret_cast<HANDLE>(0x1001);
  static inline HANDLE const kInterfaceHandle = reinterpret_cast<HANDLE>(0x1002);

 private:
  // The family decides which member of the union is valid, so it is compared first. Ports and the
  // IPv6 scope are left out, as only the address bytes matter for a route.
  static bool SameAddr(const SOCKADDR_INET& a, const SOCKADDR_INET& b) {
    if (a.si_family != b.si_family) return false;
    if (a.si_family == AF_INET) return a.Ipv4.sin_addr.s_addr == b.Ipv4.sin_addr.s_addr;
    return std::memcmp(&a.Ipv6.sin6_addr, &b.Ipv6.sin6_addr, sizeof a.Ipv6.sin6_addr) == 0;
  }
  // Windows' key of a route: adapter, destination and next hop.
  static bool SameKey(const MIB_IPFORWARD_ROW2& a, const MIB_IPFORWARD_ROW2& b) {
    // The metric is not part of the key: the same destination and hop with another metric is still
    // the same route, and creating it answers "already exists".
    return a.InterfaceLuid.Value == b.InterfaceLuid.Value &&
           a.DestinationPrefix.PrefixLength == b.DestinationPrefix.PrefixLength &&
           SameAddr(a.DestinationPrefix.Prefix, b.DestinationPrefix.Prefix) && SameAddr(a.NextHop, b.NextHop);
  }
  // Call with mu held and use the pointer only while it is: a later AddAdapter may move the
  // vector's elements.
  FakeAdapter* Find(uint64_t luid) {
    for (auto& a : adapters)
      if (a.luid == luid) return &a;
    return nullptr;
  }
  static bool InPrefix(const SOCKADDR_INET& addr, const IP_ADDRESS_PREFIX& p) {
    if (addr.si_family != p.Prefix.si_family) return false;
    const auto* x = addr.si_family == AF_INET ? reinterpret_cast<const unsigned char*>(&addr.Ipv4.sin_addr)
                                              : reinterpret_cast<const unsigned char*>(&addr.Ipv6.sin6_addr);
    const auto* y = p.Prefix.si_family == AF_INET ? reinterpret_cast<const unsigned char*>(&p.Prefix.Ipv4.sin_addr)
                                                  : reinterpret_cast<const unsigned char*>(&p.Prefix.Ipv6.sin6_addr);
    for (int bit = 0; bit < p.PrefixLength; bit++) {
      int mask = 0x80 >> (bit % 8);
      if ((x[bit / 8] & mask) != (y[bit / 8] & mask)) return false;
    }
    return true;
  }

  static DWORD WINAPI GetIpForwardTable2(ADDRESS_FAMILY family, PMIB_IPFORWARD_TABLE2* table) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    f.tableReads++;
    if (f.tableError != NO_ERROR) return f.tableError;
    std::vector<MIB_IPFORWARD_ROW2> rows;
    for (const auto& r : f.routes)
      if (family == AF_UNSPEC || r.DestinationPrefix.Prefix.si_family == family) rows.push_back(r);
    // The rows follow the header in one block, measured from where Table starts. One spare row
    // keeps the block at least as large as the declared struct, even for an empty table. The
    // caller gives it back through FreeMibTable, whose free() pairs with this calloc.
    size_t size = offsetof(MIB_IPFORWARD_TABLE2, Table) + (rows.size() + 1) * sizeof(MIB_IPFORWARD_ROW2);
    auto* t = static_cast<MIB_IPFORWARD_TABLE2*>(std::calloc(1, size));
    t->NumEntries = static_cast<ULONG>(rows.size());
    for (size_t i = 0; i < rows.size(); i++) t->Table[i] = rows[i];
    *table = t;
    return NO_ERROR;
  }
  static VOID WINAPI FreeMibTable(PVOID p) { std::free(p); }
  static DWORD WINAPI GetIfEntry2(PMIB_IF_ROW2 row) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    FakeAdapter* a = f.Find(row->InterfaceLuid.Value);
    if (!a || a->unreadable) return ERROR_FILE_NOT_FOUND;
    row->InterfaceIndex = a->index;
    row->OperStatus = a->up ? IfOperStatusUp : IfOperStatusDown;
    wcsncpy(row->Alias, a->alias.c_str(), IF_MAX_STRING_SIZE);
    wcsncpy(row->Description, a->description.c_str(), IF_MAX_STRING_SIZE);
    return NO_ERROR;
  }
  static DWORD WINAPI GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    FakeAdapter* a = f.Find(row->InterfaceLuid.Value);
    if (!a || a->noIpEntry) return ERROR_NOT_FOUND;
    // The requested family is not looked at, so IPv4 and IPv6 get the same metric.
    row->Metric = a->metric;
    return NO_ERROR;
  }
  static DWORD WINAPI ConvertInterfaceLuidToAlias(const NET_LUID* luid, PWSTR alias, SIZE_T len) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    FakeAdapter* a = f.Find(luid->Value);
    if (!a) return ERROR_INVALID_PARAMETER;
    // len counts characters and includes the terminator: "eth0" needs 5.
    if (a->alias.size() + 1 > len) return ERROR_NOT_ENOUGH_MEMORY;
    wcscpy(alias, a->alias.c_str());
    return NO_ERROR;
  }
  static VOID WINAPI InitializeIpForwardEntry(PMIB_IPFORWARD_ROW2 row) {
    std::memset(row, 0, sizeof *row);
    row->ValidLifetime = row->PreferredLifetime = 0xffffffff;
    // A filler that the caller is expected to replace: a row created without its own metric shows
    // up in Routes() with 4294967295.
    row->Metric = static_cast<ULONG>(-1);
    row->Protocol = RouteProtocolNetMgmt;
  }
  static DWORD WINAPI CreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    std::string prefix =
        detail::AddressText(row->DestinationPrefix.Prefix) + "/" + std::to_string(row->DestinationPrefix.PrefixLength);
    // Logged ahead of the checks, so refused attempts appear too. A failure set in createFails
    // then wins over a missing adapter, and that over a duplicate.
    f.log.push_back("create " + Text(*row));
    if (auto it = f.createFails.find(prefix); it != f.createFails.end()) return it->second;
    if (!f.Find(row->InterfaceLuid.Value)) return ERROR_NOT_FOUND;
    for (const auto& r : f.routes)
      if (SameKey(r, *row)) return ERROR_OBJECT_ALREADY_EXISTS;
    f.routes.push_back(*row);
    return NO_ERROR;
  }
  static DWORD WINAPI GetIpForwardEntry2(PMIB_IPFORWARD_ROW2 row) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    for (const auto& r : f.routes) {
      // The caller fills in the key fields; the stored row, with its metric, overwrites the whole
      // of it.
      if (SameKey(r, *row)) {
        *row = r;
        return NO_ERROR;
      }
    }
    return ERROR_NOT_FOUND;
  }
  static DWORD WINAPI DeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    // Logged even when no route matches.
    f.log.push_back("delete " + Text(*row));
    for (auto it = f.routes.begin(); it != f.routes.end(); ++it) {
      if (SameKey(*it, *row)) {
        f.routes.erase(it);
        return NO_ERROR;
      }
    }
    return ERROR_NOT_FOUND;
  }
  static DWORD WINAPI GetBestRoute2(NET_LUID*, NET_IFINDEX, const SOCKADDR_INET*, const SOCKADDR_INET* dst, ULONG,
                                    PMIB_IPFORWARD_ROW2 best, SOCKADDR_INET* source) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    const MIB_IPFORWARD_ROW2* pick = nullptr;
    for (const auto& r : f.routes) {
      if (!InPrefix(*dst, r.DestinationPrefix)) continue;
      if (!pick || r.DestinationPrefix.PrefixLength > pick->DestinationPrefix.PrefixLength ||
          (r.DestinationPrefix.PrefixLength == pick->DestinationPrefix.PrefixLength && r.Metric < pick->Metric))
        pick = &r;
    }
    if (!pick) return ERROR_NETWORK_UNREACHABLE;
    *best = *pick;
    // Only the family is filled in; the source address stays all zero.
    std::memset(source, 0, sizeof *source);
    source->si_family = dst->si_family;
    return NO_ERROR;
  }
  static DWORD WINAPI NotifyRouteChange2(ADDRESS_FAMILY, PIPFORWARD_CHANGE_CALLBACK cb, PVOID ctx, BOOLEAN, HANDLE* h) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    if (f.routeNotifyError != NO_ERROR) return f.routeNotifyError;
    // There is one slot, so a second registration replaces the first. The flag for an initial
    // notification is ignored: nothing is called until FireRoute.
    f.routeCb = cb;
    f.routeCtx = ctx;
    *h = kRouteHandle;
    return NO_ERROR;
  }
  static DWORD WINAPI NotifyIpInterfaceChange(ADDRESS_FAMILY, PIPINTERFACE_CHANGE_CALLBACK cb, PVOID ctx, BOOLEAN,
                                              HANDLE* h) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    if (f.interfaceNotifyError != NO_ERROR) return f.interfaceNotifyError;
    f.ifCb = cb;
    f.ifCtx = ctx;
    *h = kInterfaceHandle;
    return NO_ERROR;
  }
  static DWORD WINAPI CancelMibChangeNotify2(HANDLE h) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    // Unknown handles are noted and succeed as well, so a test can check exactly what was
    // cancelled. Clearing the function is enough, because the Fire calls test it and not the
    // context.
    f.cancelled.push_back(h);
    if (h == kRouteHandle) f.routeCb = nullptr;
    if (h == kInterfaceHandle) f.ifCb = nullptr;
    return NO_ERROR;
  }
  // The adapters laid out as the system does: the records, then their strings, all in the
  // caller's buffer; too small a buffer gets the size needed.
  static ULONG WINAPI GetAdaptersAddresses(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES out, PULONG size) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    if (f.adaptersError != NO_ERROR) return f.adaptersError;
    if (f.adapters.empty()) return ERROR_NO_DATA;
    size_t need = f.adapters.size() * sizeof(IP_ADAPTER_ADDRESSES);
    // The 2 is for the two terminators. With 2-byte wchar_t, alias "eth0" and description "Test"
    // take (4 + 4 + 2) * 2 = 20 bytes beyond the record. The copies below do not check bounds, so
    // this sum must cover every string they write.
    for (const auto& a : f.adapters) need += (a.alias.size() + a.description.size() + 2) * sizeof(wchar_t);
    // out is not touched before this check, so a caller may ask for the size first with a null
    // buffer and a size of 0.
    if (*size < need) {
      *size = static_cast<ULONG>(need);
      return ERROR_BUFFER_OVERFLOW;
    }
    // Fields not set below, such as the address lists, read as null.
    std::memset(out, 0, need);
    auto* strings = reinterpret_cast<wchar_t*>(out + f.adapters.size());
    for (size_t i = 0; i < f.adapters.size(); i++) {
      const auto& a = f.adapters[i];
      IP_ADAPTER_ADDRESSES& r = out[i];
      r.Length = sizeof r;
      r.IfIndex = a.index;
      r.Luid.Value = a.luid;
      r.OperStatus = a.up ? IfOperStatusUp : IfOperStatusDown;
      r.FriendlyName = strings;
      wcscpy(strings, a.alias.c_str());
      strings += a.alias.size() + 1;
      r.Description = strings;
      wcscpy(strings, a.description.c_str());
      strings += a.description.size() + 1;
      r.Next = i + 1 < f.adapters.size() ? &out[i + 1] : nullptr;
    }
    return NO_ERROR;
  }
};

}  // namespace tervik::sysnet::testing
