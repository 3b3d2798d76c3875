// The DNS guard on Windows: filters of the Windows Filtering Platform in a dynamic session of the
// service, so they vanish with the session when the service ends, however it ends.
//
// The filtering-platform functions are one table of pointers resolved from the system's
// fwpuclnt.dll at first use, beside the one IP Helper call the guard needs (the adapter's LUID from
// its name). The guard logic works through the table it is given, so tests hand it a recorded fake
// (wfp_fake_windows.h): wine's filtering platform only pretends. Included by Windows files only.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fwpmu.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/net/error.h"
#include "client/net/sync.h"
#include "client/sysnet/dnsguard.h"

namespace tervik::sysnet::detail {

struct Wfp {
  decltype(&::FwpmEngineOpen0) EngineOpen = nullptr;
  decltype(&::FwpmEngineClose0) EngineClose = nullptr;
  decltype(&::FwpmSubLayerAdd0) SubLayerAdd = nullptr;
  decltype(&::FwpmSubLayerDeleteByKey0) SubLayerDeleteByKey = nullptr;
  decltype(&::FwpmFilterAdd0) FilterAdd = nullptr;
  decltype(&::FwpmFilterDeleteById0) FilterDeleteById = nullptr;
  decltype(&::FwpmFilterGetById0) FilterGetById = nullptr;
  decltype(&::FwpmGetAppIdFromFileName0) GetAppIdFromFileName = nullptr;
  decltype(&::FwpmFreeMemory0) FreeMemory = nullptr;
  decltype(&::ConvertInterfaceAliasToLuid) ConvertInterfaceAliasToLuid = nullptr;  // iphlpapi.dll
};

// This system's functions, resolved once; a missing one is an empty pointer.
const Wfp& SystemWfp();

// The published keys the mingw headers leave out (fwpmu.h and fwpmtypes.h of the Windows SDK).
inline constexpr GUID kLayerConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
inline constexpr GUID kLayerConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
inline constexpr GUID kCondFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
inline constexpr GUID kCondAppId = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
inline constexpr GUID kCondProtocol = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
inline constexpr GUID kCondRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
inline constexpr GUID kCondLocalInterface = {
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
inline constexpr UINT32 kSessionDynamic = 0x00000001;  // FWPM_SESSION_FLAG_DYNAMIC
inline constexpr UINT32 kAuthnDefault = 0xFFFFFFFF;    // RPC_C_AUTHN_DEFAULT
// Each add is a transaction of its own, which waits while another program holds the engine's
// transaction lock; the default wait has no end.
inline constexpr UINT32 kTxnWaitMs = 5000;

// The service's own sublayer. One service runs at a time; a session left by a dead one is gone
// with its process, so the fixed key is free again.
inline constexpr GUID kGuardSublayer = {0x5f0c2b7e, 0x9a41, 0x4d6e, {0xb3, 0x18, 0x7c, 0x2e, 0x90, 0x4a, 0x61, 0xd5}};
inline constexpr UINT16 kSublayerWeight = 0xFFFF;
// Inside the sublayer the heavier filter decides: the permits outweigh the blocks.
inline constexpr UINT8 kPermitWeight = 15;
inline constexpr UINT8 kBlockWeight = 1;

// The guard over one table. Its calls run one at a time: the lock is held across the filtering
// engine's calls, which are local requests to the Base Filtering Engine service and never wait on
// the network. Safe for concurrent use.
class WfpGuard {
 public:
  explicit WfpGuard(const Wfp& api) : api_(api) {}
  ~WfpGuard();
  WfpGuard(const WfpGuard&) = delete;
  WfpGuard& operator=(const WfpGuard&) = delete;

  // Opens a dynamic session with the sublayer, the permits for loopback and the engine's program,
  // and the blocks of TCP and UDP to ports 53 and 853, both families, replacing any earlier guard.
  // On failure nothing of it is left.
  net::Error Install(const GuardSpec& spec) EXCLUDES(mu_);
  // The tunnel's adapter (spec.Tunnel) now exists: DNS through it passes (IPv4 only when the tunnel
  // carries no IPv6). A new engine makes a new adapter with a new LUID: calling again moves the
  // permit; the same LUID changes nothing. Fails when no guard is installed or there is no such
  // adapter; a failure leaves the permit as it was.
  net::Error TunnelUp() EXCLUDES(mu_);
  // Deletes every filter and the sublayer and closes the session; nothing installed is success.
  net::Error Remove() EXCLUDES(mu_);
  // True when the session holds every filter, the tunnel's permit included, as the engine reports
  // them now.
  bool InPlace() EXCLUDES(mu_);

 private:
  struct Session {
    HANDLE engine = nullptr;
    GuardSpec spec;
    std::vector<UINT64> base;    // loopback and engine permits, then the blocks
    std::vector<UINT64> tunnel;  // the adapter's permits
    uint64_t luid = 0;           // the adapter they name
  };

  net::Result<Session> open(const GuardSpec& spec);
  net::Error addBase(Session& s, const std::wstring& engine);
  net::Result<UINT64> add(HANDLE engine, const GUID& layer, bool permit, const wchar_t* name,
                          std::vector<FWPM_FILTER_CONDITION0>& conds);
  DWORD close(Session& s);  // what closing the session answered
  net::Result<uint64_t> adapterLuid(std::string_view alias);

  const Wfp& api_;
  net::Mutex mu_;
  std::optional<Session> s_ GUARDED_BY(mu_);
};

}  // namespace tervik::sysnet::detail
