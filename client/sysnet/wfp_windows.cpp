#include "client/sysnet/wfp_windows.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "client/net/win.h"
#include "client/sysnet/iphlp_windows.h"

namespace tervik::sysnet::detail {

namespace {

template <class Fn>
void Resolve(HMODULE lib, Fn& fn, const char* name) {
  // Casting through FARPROC is how a resolved export gets its real type.
  fn = lib ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(lib, name))) : nullptr;
}

Wfp Load() {
  Wfp t;
  // From the system folder only, as the IP Helper table is.
  HMODULE fw = LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  Resolve(fw, t.EngineOpen, "FwpmEngineOpen0");
  Resolve(fw, t.EngineClose, "FwpmEngineClose0");
  Resolve(fw, t.SubLayerAdd, "FwpmSubLayerAdd0");
  Resolve(fw, t.SubLayerDeleteByKey, "FwpmSubLayerDeleteByKey0");
  Resolve(fw, t.FilterAdd, "FwpmFilterAdd0");
  Resolve(fw, t.FilterDeleteById, "FwpmFilterDeleteById0");
  Resolve(fw, t.FilterGetById, "FwpmFilterGetById0");
  Resolve(fw, t.GetAppIdFromFileName, "FwpmGetAppIdFromFileName0");
  Resolve(fw, t.FreeMemory, "FwpmFreeMemory0");
  HMODULE ip = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  Resolve(ip, t.ConvertInterfaceAliasToLuid, "ConvertInterfaceAliasToLuid");
  return t;  // the libraries stay loaded for the life of the process
}

net::Error Missing(std::string_view name) {
  return net::Error::New(fmt::format("нет функции {} в fwpuclnt.dll: эта версия Windows её не поддерживает", name));
}

// The first function of the table the system lacks; none when all are there.
const char* FirstMissing(const Wfp& t) {
  const std::pair<bool, const char*> fns[] = {
      {t.EngineOpen != nullptr, "FwpmEngineOpen0"},
      {t.EngineClose != nullptr, "FwpmEngineClose0"},
      {t.SubLayerAdd != nullptr, "FwpmSubLayerAdd0"},
      {t.SubLayerDeleteByKey != nullptr, "FwpmSubLayerDeleteByKey0"},
      {t.FilterAdd != nullptr, "FwpmFilterAdd0"},
      {t.FilterDeleteById != nullptr, "FwpmFilterDeleteById0"},
      {t.FilterGetById != nullptr, "FwpmFilterGetById0"},
      {t.GetAppIdFromFileName != nullptr, "FwpmGetAppIdFromFileName0"},
      {t.FreeMemory != nullptr, "FwpmFreeMemory0"},
  };
  for (const auto& [present, name] : fns) {
    if (!present) return name;
  }
  return nullptr;
}

FWPM_FILTER_CONDITION0 Cond(const GUID& field, FWP_MATCH_TYPE match) {
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = field;
  c.matchType = match;
  return c;
}

FWPM_FILTER_CONDITION0 U8(const GUID& field, UINT8 v) {
  auto c = Cond(field, FWP_MATCH_EQUAL);
  c.conditionValue.type = FWP_UINT8;
  c.conditionValue.uint8 = v;
  return c;
}

FWPM_FILTER_CONDITION0 U16(const GUID& field, UINT16 v) {
  auto c = Cond(field, FWP_MATCH_EQUAL);
  c.conditionValue.type = FWP_UINT16;
  c.conditionValue.uint16 = v;
  return c;
}

}  // namespace

const Wfp& SystemWfp() {
  static const Wfp t = Load();
  return t;
}

WfpGuard::~WfpGuard() {
  net::MutexLock lk(mu_);
  if (s_) close(*s_);
}

net::Error WfpGuard::Install(const GuardSpec& spec) {
  net::MutexLock lk(mu_);
  // The sublayer's key is fixed, so the old session goes first.
  if (s_) close(*s_);
  s_.reset();
  auto s = open(spec);
  if (!s.ok()) return s.error();
  s_ = std::move(*s);
  return {};
}

net::Result<WfpGuard::Session> WfpGuard::open(const GuardSpec& spec) {
  if (const char* name = FirstMissing(api_)) return Missing(name);
  if (spec.Tunnel.empty()) return net::Error::New("не задан адаптер туннеля");
  if (spec.Engine.empty()) return net::Error::New("не задан путь к программе ядра");

  FWPM_SESSION0 session{};
  session.displayData.name = const_cast<wchar_t*>(L"tervik DNS guard");
  session.flags = kSessionDynamic;
  session.txnWaitTimeoutInMSec = kTxnWaitMs;
  Session s;
  s.spec = spec;
  if (DWORD rc = api_.EngineOpen(nullptr, kAuthnDefault, nullptr, &session, &s.engine); rc != ERROR_SUCCESS) {
    return WinError("фильтр Windows не открылся", rc);
  }

  FWPM_SUBLAYER0 sub{};
  sub.subLayerKey = kGuardSublayer;
  sub.displayData.name = const_cast<wchar_t*>(L"tervik DNS guard");
  sub.weight = kSublayerWeight;
  if (DWORD rc = api_.SubLayerAdd(s.engine, &sub, nullptr); rc != ERROR_SUCCESS) {
    api_.EngineClose(s.engine);
    return WinError("подслой фильтра не добавился", rc);
  }
  // The app id is the file's device path; the lookup is given the path in the system's own form.
  std::wstring engine = net::win::Widen(spec.Engine);
  std::replace(engine.begin(), engine.end(), L'/', L'\\');
  if (net::Error e = addBase(s, engine); !e.ok()) {
    close(s);
    return e;
  }
  return s;
}

net::Error WfpGuard::addBase(Session& s, const std::wstring& engine) {
  FWP_BYTE_BLOB* app = nullptr;
  if (DWORD rc = api_.GetAppIdFromFileName(engine.c_str(), &app); rc != ERROR_SUCCESS) {
    return WinError("нет программы ядра для фильтра", rc);
  }
  auto loop = Cond(kCondFlags, FWP_MATCH_FLAGS_ALL_SET);
  loop.conditionValue.type = FWP_UINT32;
  loop.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
  auto own = Cond(kCondAppId, FWP_MATCH_EQUAL);
  own.conditionValue.type = FWP_BYTE_BLOB_TYPE;
  own.conditionValue.byteBlob = app;
  const std::pair<const wchar_t*, FWPM_FILTER_CONDITION0> permits[] = {
      {L"tervik DNS guard: loopback", loop},
      {L"tervik DNS guard: engine", own},
  };
  // The permits go in first: the engine's own queries to its servers never meet a block.
  net::Error err;
  for (const GUID* layer : {&kLayerConnectV4, &kLayerConnectV6}) {
    for (const auto& [name, cond] : permits) {
      std::vector<FWPM_FILTER_CONDITION0> conds{cond};
      auto id = add(s.engine, *layer, true, name, conds);
      if (!id.ok()) {
        err = id.error();
        break;
      }
      s.base.push_back(*id);
    }
    if (!err.ok()) break;
  }
  api_.FreeMemory(reinterpret_cast<void**>(&app));
  if (!err.ok()) return err;
  // Conditions on one field match any of their values: TCP or UDP, to 53 or 853.
  for (const GUID* layer : {&kLayerConnectV4, &kLayerConnectV6}) {
    std::vector<FWPM_FILTER_CONDITION0> dns{U8(kCondProtocol, IPPROTO_UDP), U8(kCondProtocol, IPPROTO_TCP),
                                            U16(kCondRemotePort, 53), U16(kCondRemotePort, 853)};
    auto id = add(s.engine, *layer, false, L"tervik DNS guard: DNS outside the tunnel", dns);
    if (!id.ok()) return id.error();
    s.base.push_back(*id);
  }
  return {};
}

net::Result<UINT64> WfpGuard::add(HANDLE engine, const GUID& layer, bool permit, const wchar_t* name,
                                  std::vector<FWPM_FILTER_CONDITION0>& conds) {
  FWPM_FILTER0 f{};
  f.displayData.name = const_cast<wchar_t*>(name);
  f.layerKey = layer;
  f.subLayerKey = kGuardSublayer;
  f.weight.type = FWP_UINT8;
  f.weight.uint8 = permit ? kPermitWeight : kBlockWeight;
  f.numFilterConditions = static_cast<UINT32>(conds.size());
  f.filterCondition = conds.data();
  f.action.type = permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
  UINT64 id = 0;
  if (DWORD rc = api_.FilterAdd(engine, &f, nullptr, &id); rc != ERROR_SUCCESS) {
    return WinError("правило фильтра не добавилось", rc);
  }
  return id;
}

DWORD WfpGuard::close(Session& s) {
  // Closing a dynamic session drops what it added anyway; deleting first leaves no doubt about
  // which filters are gone should closing fail.
  for (auto it = s.tunnel.rbegin(); it != s.tunnel.rend(); ++it) api_.FilterDeleteById(s.engine, *it);
  for (auto it = s.base.rbegin(); it != s.base.rend(); ++it) api_.FilterDeleteById(s.engine, *it);
  api_.SubLayerDeleteByKey(s.engine, &kGuardSublayer);
  DWORD rc = api_.EngineClose(s.engine);
  s.tunnel.clear();
  s.base.clear();
  s.engine = nullptr;
  return rc;
}

net::Result<uint64_t> WfpGuard::adapterLuid(std::string_view alias) {
  if (!api_.ConvertInterfaceAliasToLuid) return MissingFunction("ConvertInterfaceAliasToLuid");
  NET_LUID luid{};
  std::wstring name = net::win::Widen(alias);
  if (DWORD rc = api_.ConvertInterfaceAliasToLuid(name.c_str(), &luid); rc != NO_ERROR) {
    return WinError(fmt::format("нет адаптера {}", alias), rc);
  }
  return luid.Value;
}

net::Error WfpGuard::TunnelUp() {
  net::MutexLock lk(mu_);
  if (!s_) return net::Error::New("защита от утечки DNS не установлена");
  auto luid = adapterLuid(s_->spec.Tunnel);
  if (!luid.ok()) return luid.error();
  if (!s_->tunnel.empty() && s_->luid == *luid) return {};

  std::vector<const GUID*> layers{&kLayerConnectV4};
  if (s_->spec.IPv6) layers.push_back(&kLayerConnectV6);
  std::vector<UINT64> added;
  for (const GUID* layer : layers) {
    UINT64 value = *luid;
    auto c = Cond(kCondLocalInterface, FWP_MATCH_EQUAL);
    c.conditionValue.type = FWP_UINT64;
    c.conditionValue.uint64 = &value;
    std::vector<FWPM_FILTER_CONDITION0> conds{c};
    auto id = add(s_->engine, *layer, true, L"tervik DNS guard: tunnel", conds);
    if (!id.ok()) {
      for (auto it = added.rbegin(); it != added.rend(); ++it) api_.FilterDeleteById(s_->engine, *it);
      return id.error();
    }
    added.push_back(*id);
  }
  // The new permits stand before the old go, so DNS through the tunnel never stops.
  for (auto it = s_->tunnel.rbegin(); it != s_->tunnel.rend(); ++it) api_.FilterDeleteById(s_->engine, *it);
  s_->tunnel = std::move(added);
  s_->luid = *luid;
  return {};
}

net::Error WfpGuard::Remove() {
  net::MutexLock lk(mu_);
  if (!s_) return {};
  DWORD rc = close(*s_);
  s_.reset();
  if (rc != ERROR_SUCCESS) return WinError("сессия фильтра не закрылась", rc);
  return {};
}

bool WfpGuard::InPlace() {
  net::MutexLock lk(mu_);
  if (!s_ || s_->tunnel.empty()) return false;
  for (const auto* ids : {&s_->base, &s_->tunnel}) {
    for (UINT64 id : *ids) {
      FWPM_FILTER0* f = nullptr;
      if (api_.FilterGetById(s_->engine, id, &f) != ERROR_SUCCESS) return false;
      api_.FreeMemory(reinterpret_cast<void**>(&f));
    }
  }
  return true;
}

}  // namespace tervik::sysnet::detail
