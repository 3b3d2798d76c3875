// A recorded filtering platform for the Windows tests: sessions, the sublayer and filters held in
// memory behind a table of the same function pointers as the system's, every call written as a
// line. It refuses what the Base Filtering Engine refuses (a filter in a sublayer that is not there,
// a second sublayer of one key, a sublayer deleted while it holds filters, a closed handle, a
// filter without a name or with a weight index above 15) and drops a dynamic session's objects when
// the session closes. The functions work on one process-wide fake (the table holds plain pointers,
// without a context); tests reset it in their set-up.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/net/win.h"
#include "client/sysnet/wfp_windows.h"

namespace tervik::sysnet::testing {

// The engine's answers (winerror.h of the Windows SDK; the mingw headers lack them).
inline constexpr DWORD kFwpFilterNotFound = 0x80320003;
inline constexpr DWORD kFwpInUse = 0x80320006;
inline constexpr DWORD kFwpSublayerNotFound = 0x80320007;
inline constexpr DWORD kFwpAlreadyExists = 0x80320009;
inline constexpr DWORD kFwpNullDisplayName = 0x80320023;
inline constexpr DWORD kFwpInvalidWeight = 0x80320025;

class FakeWfp {
 public:
  static FakeWfp& Get() {
    static FakeWfp f;
    return f;
  }

  void Reset() {
    std::lock_guard lk(mu);
    openError = sublayerError = appIdError = ERROR_SUCCESS;
    addFails.clear();
    adapters.clear();
    log.clear();
    filters.clear();
    sublayerOf.clear();
    open.clear();
    allocations = adds = 0;
  }

  static detail::Wfp Table() {
    detail::Wfp t;
    t.EngineOpen = EngineOpen;
    t.EngineClose = EngineClose;
    t.SubLayerAdd = SubLayerAdd;
    t.SubLayerDeleteByKey = SubLayerDeleteByKey;
    t.FilterAdd = FilterAdd;
    t.FilterDeleteById = FilterDeleteById;
    t.FilterGetById = FilterGetById;
    t.GetAppIdFromFileName = GetAppIdFromFileName;
    t.FreeMemory = FreeMemory;
    t.ConvertInterfaceAliasToLuid = ConvertInterfaceAliasToLuid;
    return t;
  }

  struct Filter {
    UINT64 session;
    std::string text;  // "v4 permit 15 loopback"
  };

  // --- set by tests ---
  DWORD openError = ERROR_SUCCESS;
  DWORD sublayerError = ERROR_SUCCESS;
  DWORD appIdError = ERROR_SUCCESS;
  std::map<int, DWORD> addFails;              // the n-th FilterAdd (from 1, over the fake's life) answers this
  std::map<std::wstring, uint64_t> adapters;  // alias -> LUID

  // --- what happened ---
  std::vector<std::string> log;
  std::map<UINT64, Filter> filters;  // by id
  std::set<UINT64> sublayerOf;       // sessions holding the sublayer (at most one)
  std::set<UINT64> open;             // sessions open
  int allocations = 0;               // app ids and filters handed out and not freed
  int adds = 0;

  // Someone else deleted a filter.
  void Drop(UINT64 id) {
    std::lock_guard lk(mu);
    filters.erase(id);
  }
  std::vector<std::string> Log() {
    std::lock_guard lk(mu);
    return log;
  }
  // The filters that exist, "id text", by id.
  std::vector<std::string> Filters() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& [id, f] : filters) out.push_back(std::to_string(id) + " " + f.text);
    return out;
  }
  bool Empty() {
    std::lock_guard lk(mu);
    return filters.empty() && sublayerOf.empty() && open.empty() && allocations == 0;
  }

  std::mutex mu;

 private:
  FakeWfp() = default;

  static UINT64 Id(HANDLE h) { return reinterpret_cast<UINT64>(h); }
  bool Valid(HANDLE h) const { return open.count(Id(h)) > 0; }

  static bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
  static std::string Layer(const GUID& g) {
    if (Same(g, detail::kLayerConnectV4)) return "v4";
    if (Same(g, detail::kLayerConnectV6)) return "v6";
    return "";
  }
  // One condition as text; empty when its value does not fit its field, as the engine refuses.
  static std::string Condition(const FWPM_FILTER_CONDITION0& c) {
    const FWP_CONDITION_VALUE0& v = c.conditionValue;
    if (Same(c.fieldKey, detail::kCondFlags) && c.matchType == FWP_MATCH_FLAGS_ALL_SET && v.type == FWP_UINT32) {
      return v.uint32 == FWP_CONDITION_FLAG_IS_LOOPBACK ? "loopback" : "flags=" + std::to_string(v.uint32);
    }
    if (c.matchType != FWP_MATCH_EQUAL) return "";
    if (Same(c.fieldKey, detail::kCondAppId) && v.type == FWP_BYTE_BLOB_TYPE && v.byteBlob) {
      std::wstring w(reinterpret_cast<const wchar_t*>(v.byteBlob->data), v.byteBlob->size / sizeof(wchar_t));
      if (!w.empty() && w.back() == L'\0') w.pop_back();
      return "app=" + net::win::Narrow(w);
    }
    if (Same(c.fieldKey, detail::kCondProtocol) && v.type == FWP_UINT8) {
      return v.uint8 == IPPROTO_UDP ? "udp" : v.uint8 == IPPROTO_TCP ? "tcp" : "proto=" + std::to_string(v.uint8);
    }
    if (Same(c.fieldKey, detail::kCondRemotePort) && v.type == FWP_UINT16) return "port=" + std::to_string(v.uint16);
    if (Same(c.fieldKey, detail::kCondLocalInterface) && v.type == FWP_UINT64 && v.uint64) {
      return "if=" + std::to_string(*v.uint64);
    }
    return "";
  }

  static DWORD WINAPI EngineOpen(const wchar_t*, UINT32 authn, SEC_WINNT_AUTH_IDENTITY_W*, const FWPM_SESSION0* s,
                                 HANDLE* h) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    f.log.push_back(std::string("open") + (s && (s->flags & detail::kSessionDynamic) ? " dynamic" : "") +
                    " wait=" + std::to_string(s ? s->txnWaitTimeoutInMSec : 0) +
                    (authn == detail::kAuthnDefault ? "" : " authn=" + std::to_string(authn)));
    if (f.openError != ERROR_SUCCESS) return f.openError;
    static UINT64 next = 0x100;
    UINT64 id = next++;
    f.open.insert(id);
    *h = reinterpret_cast<HANDLE>(id);
    return ERROR_SUCCESS;
  }
  static DWORD WINAPI EngineClose(HANDLE h) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    f.log.push_back("close");
    if (!f.Valid(h)) return ERROR_INVALID_HANDLE;
    f.open.erase(Id(h));
    // Every session here is dynamic: what it added goes with it.
    for (auto it = f.filters.begin(); it != f.filters.end();)
      it = it->second.session == Id(h) ? f.filters.erase(it) : ++it;
    f.sublayerOf.erase(Id(h));
    return ERROR_SUCCESS;
  }
  static DWORD WINAPI SubLayerAdd(HANDLE h, const FWPM_SUBLAYER0* s, PSECURITY_DESCRIPTOR) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    f.log.push_back("sublayer w=" + std::to_string(s->weight));
    if (!f.Valid(h)) return ERROR_INVALID_HANDLE;
    if (!s->displayData.name) return kFwpNullDisplayName;
    if (f.sublayerError != ERROR_SUCCESS) return f.sublayerError;
    if (!Same(s->subLayerKey, detail::kGuardSublayer)) return ERROR_INVALID_PARAMETER;
    if (!f.sublayerOf.empty()) return kFwpAlreadyExists;
    f.sublayerOf.insert(Id(h));
    return ERROR_SUCCESS;
  }
  static DWORD WINAPI SubLayerDeleteByKey(HANDLE h, const GUID* key) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    f.log.push_back("delete sublayer");
    if (!f.Valid(h)) return ERROR_INVALID_HANDLE;
    if (!Same(*key, detail::kGuardSublayer) || f.sublayerOf.empty()) return kFwpSublayerNotFound;
    if (!f.filters.empty()) return kFwpInUse;
    f.sublayerOf.clear();
    return ERROR_SUCCESS;
  }
  static DWORD WINAPI FilterAdd(HANDLE h, const FWPM_FILTER0* flt, PSECURITY_DESCRIPTOR, UINT64* id) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    std::string text = Layer(flt->layerKey);
    text += flt->action.type == FWP_ACTION_PERMIT ? " permit" : flt->action.type == FWP_ACTION_BLOCK ? " block" : " ?";
    text += " " + (flt->weight.type == FWP_UINT8 ? std::to_string(flt->weight.uint8) : std::string("?"));
    bool fits = !Layer(flt->layerKey).empty();
    for (UINT32 i = 0; i < flt->numFilterConditions; i++) {
      std::string c = Condition(flt->filterCondition[i]);
      fits = fits && !c.empty();
      text += " " + (c.empty() ? std::string("?") : c);
    }
    f.log.push_back("add " + text);
    int n = ++f.adds;
    if (!f.Valid(h)) return ERROR_INVALID_HANDLE;
    if (!flt->displayData.name) return kFwpNullDisplayName;
    if (flt->weight.type != FWP_UINT8 || flt->weight.uint8 > 15) return kFwpInvalidWeight;
    if (!fits) return ERROR_INVALID_PARAMETER;
    if (!Same(flt->subLayerKey, detail::kGuardSublayer) || f.sublayerOf.empty()) return kFwpSublayerNotFound;
    if (auto it = f.addFails.find(n); it != f.addFails.end()) return it->second;
    static UINT64 next = 1000;
    *id = next++;
    f.filters[*id] = {Id(h), text};
    return ERROR_SUCCESS;
  }
  static DWORD WINAPI FilterDeleteById(HANDLE h, UINT64 id) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    auto it = f.filters.find(id);
    f.log.push_back("delete " + (it == f.filters.end() ? std::string("?") : it->second.text));
    if (!f.Valid(h)) return ERROR_INVALID_HANDLE;
    if (it == f.filters.end()) return kFwpFilterNotFound;
    f.filters.erase(it);
    return ERROR_SUCCESS;
  }
  static DWORD WINAPI FilterGetById(HANDLE h, UINT64 id, FWPM_FILTER0** out) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    if (!f.Valid(h)) return ERROR_INVALID_HANDLE;
    if (!f.filters.count(id)) return kFwpFilterNotFound;
    *out = static_cast<FWPM_FILTER0*>(std::calloc(1, sizeof(FWPM_FILTER0)));
    (*out)->filterId = id;
    f.allocations++;
    return ERROR_SUCCESS;
  }
  // The app id as the system forms it is the program's device path; the path itself stands in.
  static DWORD WINAPI GetAppIdFromFileName(const wchar_t* name, FWP_BYTE_BLOB** out) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    f.log.push_back("appid " + net::win::Narrow(name));
    if (f.appIdError != ERROR_SUCCESS) return f.appIdError;
    size_t bytes = (std::wcslen(name) + 1) * sizeof(wchar_t);
    auto* blob = static_cast<FWP_BYTE_BLOB*>(std::calloc(1, sizeof(FWP_BYTE_BLOB) + bytes));
    blob->size = static_cast<UINT32>(bytes);
    blob->data = reinterpret_cast<UINT8*>(blob + 1);
    std::memcpy(blob->data, name, bytes);
    *out = blob;
    f.allocations++;
    return ERROR_SUCCESS;
  }
  static void WINAPI FreeMemory(void** p) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    if (!p || !*p) return;
    std::free(*p);
    *p = nullptr;
    f.allocations--;
  }
  static DWORD WINAPI ConvertInterfaceAliasToLuid(const WCHAR* alias, PNET_LUID luid) {
    auto& f = Get();
    std::lock_guard lk(f.mu);
    f.log.push_back("luid " + net::win::Narrow(alias));
    auto it = f.adapters.find(alias);
    if (it == f.adapters.end()) return ERROR_INVALID_PARAMETER;  // what the system answers for an unknown alias
    luid->Value = it->second;
    return NO_ERROR;
  }
};

}  // namespace tervik::sysnet::testing
