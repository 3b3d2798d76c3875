// Network watch and foreign tunnels over IP Helper: route and interface change notifications feed
// the settle rules of watch.h on a thread of the watch's own; the adapter list comes from
// GetAdaptersAddresses. Every function comes from the table of iphlp_windows.h.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "client/net/sync.h"
#include "client/net/task.h"
#include "client/net/text.h"
#include "client/sysnet/iphlp_windows.h"
#include "client/sysnet/network.h"
#include "client/sysnet/watch.h"

namespace tervik::sysnet {

namespace detail {

namespace {

std::string CurrentKey(const IpHelper& api, const std::string& own) {
  auto r = DefaultRouteOn(api, Family::IPv4, own);
  return r ? r->Key() : std::string();
}

// Shared by the watch thread, the notification callbacks (through the raw context pointer, valid
// until both notifications are cancelled) and the stop handle.
struct WatchState {
  const IpHelper api;  // a copy: a test's table may go before a watch it forgot to stop
  const std::string own;
  const std::function<void()> change;
  net::Mutex mu;
  net::CondVar cv;
  Settler settler GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;

  WatchState(const IpHelper& t, std::string ownName, std::function<void()> fn, std::chrono::milliseconds settle)
      : api(t), own(std::move(ownName)), change(std::move(fn)), settler(settle, CurrentKey(api, own)) {}

  // On the notification machinery's threads: only restarts the settle wait.
  void kick() {
    net::MutexLock l(mu);
    settler.kick(Settler::Clock::now());
    cv.notifyAll();
  }

  // The watch thread: waits as the settler says; the route lookup and the change call run
  // without the lock.
  void run() {
    for (;;) {
      {
        net::MutexLock l(mu);
        for (;;) {
          if (stopping) return;
          auto now = Settler::Clock::now();
          if (settler.due(now)) break;
          int wait = settler.waitMs(now);
          if (wait < 0) cv.wait(mu);
          else cv.waitUntil(mu, now + std::chrono::milliseconds(wait));
        }
      }
      std::string key = CurrentKey(api, own);
      bool changed;
      {
        net::MutexLock l(mu);
        if (stopping) return;
        changed = settler.changed(std::move(key));
      }
      if (changed) net::RunSafe("слежение за сетью", change);
    }
  }
};

void WINAPI OnRoute(PVOID ctx, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) { static_cast<WatchState*>(ctx)->kick(); }
void WINAPI OnInterface(PVOID ctx, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  static_cast<WatchState*>(ctx)->kick();
}

// The stop handle: cancels both notifications (which waits out a callback in progress), then ends
// the thread, joining it except from the change function itself. Dropping it stops the watch too.
class WatchHandle {
 public:
  WatchHandle(std::shared_ptr<WatchState> st, HANDLE route, HANDLE iface)
      : st_(std::move(st)), route_(route), iface_(iface) {
    thread_ = std::thread([st = st_] { st->run(); });
  }
  ~WatchHandle() { stop(); }

  void stop() {
    std::call_once(stopped_, [this] {
      st_->api.CancelMibChangeNotify2(iface_);
      st_->api.CancelMibChangeNotify2(route_);
      {
        net::MutexLock l(st_->mu);
        st_->stopping = true;
        st_->cv.notifyAll();
      }
      if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
      else thread_.join();
    });
  }

 private:
  std::shared_ptr<WatchState> st_;
  HANDLE route_;
  HANDLE iface_;
  std::once_flag stopped_;
  std::thread thread_;
};

}  // namespace

net::Result<StopFn> WatchOn(const IpHelper& api, std::string_view own, std::function<void()> change,
                            std::chrono::milliseconds settle) {
  if (!api.NotifyRouteChange2) return MissingFunction("NotifyRouteChange2");
  if (!api.NotifyIpInterfaceChange) return MissingFunction("NotifyIpInterfaceChange");
  if (!api.CancelMibChangeNotify2) return MissingFunction("CancelMibChangeNotify2");
  auto st = std::make_shared<WatchState>(api, std::string(own), std::move(change), settle);
  HANDLE route = nullptr, iface = nullptr;
  if (DWORD rc = api.NotifyRouteChange2(AF_UNSPEC, OnRoute, st.get(), FALSE, &route); rc != NO_ERROR)
    return WinError("NotifyRouteChange2", rc);
  if (DWORD rc = api.NotifyIpInterfaceChange(AF_UNSPEC, OnInterface, st.get(), FALSE, &iface); rc != NO_ERROR) {
    api.CancelMibChangeNotify2(route);
    return WinError("NotifyIpInterfaceChange", rc);
  }
  auto w = std::make_shared<WatchHandle>(std::move(st), route, iface);
  StopFn stop = [w] { w->stop(); };
  return stop;
}

std::vector<std::string> ForeignOn(const IpHelper& api, std::string_view own) {
  std::vector<std::string> out;
  if (!api.GetAdaptersAddresses) return out;
  // The list grows between the size query and the read when an adapter comes up: a few tries.
  ULONG size = 16 * 1024;
  std::unique_ptr<ULONGLONG[]> buf;
  IP_ADAPTER_ADDRESSES* list = nullptr;
  for (int attempt = 0;; attempt++) {
    if (attempt == 4 || size > (16u << 20)) return out;
    buf.reset(new ULONGLONG[size / sizeof(ULONGLONG) + 1]);
    list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get());
    ULONG rc = api.GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size);
    if (rc == ERROR_BUFFER_OVERFLOW) continue;
    if (rc != NO_ERROR) return out;  // ERROR_NO_DATA: no adapters at all
    break;
  }
  const std::string ownLow = net::ToLower(own);
  for (const IP_ADAPTER_ADDRESSES* a = list; a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    std::string name = Utf8(a->FriendlyName);
    if (name.empty() || net::ToLower(name) == ownLow) continue;
    const std::string text = net::ToLower(fmt::format("{} {}", Utf8(a->Description), name));
    for (const auto& m : TunnelMarkers()) {
      // "tun" is the Linux link kind; here it would take Windows' own Teredo "Tunneling" adapter.
      if (m == "tun") continue;
      if (text.find(m) != std::string::npos) {
        out.push_back(name);
        break;
      }
    }
  }
  return out;
}

}  // namespace detail

net::Result<StopFn> Watch(std::string_view own, std::function<void()> change, std::chrono::milliseconds settle) {
  return detail::WatchOn(detail::SystemIpHelper(), own, std::move(change), settle);
}

std::vector<std::string> Foreign(std::string_view own) { return detail::ForeignOn(detail::SystemIpHelper(), own); }

}  // namespace tervik::sysnet
