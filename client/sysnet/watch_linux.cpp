// Network watch and foreign tunnels over rtnetlink: a plain netlink socket subscribed to the link and
// route groups feeds the settle rules of watch.h; the link dump comes from libnl.
#include <linux/rtnetlink.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "client/net/task.h"
#include "client/net/text.h"
#include "client/sysnet/network.h"
#include "client/sysnet/nl_linux.h"
#include "client/sysnet/watch.h"

namespace tervik::sysnet {

using namespace detail;

namespace {

std::string CurrentKey(const std::string& own) {
  auto r = defaultRoute(Family::IPv4, own);
  return r ? r->Key() : std::string();
}

net::Error SysError(std::string_view what) {
  return net::Error::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

// What the watch thread works on: the netlink socket is the source of messages, the Settler holds
// the rules and the last key. Both are that thread's alone, so no lock is held around the change
// call. Shared by the thread and the stop handle; the last owner closes the fds.
struct WatchState {
  int nl = -1;
  int wake = -1;
  std::string own;
  std::function<void()> change;
  Settler settler;

  WatchState(std::chrono::milliseconds settle, std::string ownName)
      : own(std::move(ownName)), settler(settle, CurrentKey(own)) {}

  ~WatchState() {
    if (nl >= 0) close(nl);
    if (wake >= 0) close(wake);
  }

  // The watch thread: reads notifications and waits as the settler says, until woken through `wake`.
  void run() {
    using Clock = Settler::Clock;
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
      pollfd fds[2] = {{wake, POLLIN, 0}, {nl, POLLIN, 0}};
      int n = poll(fds, 2, settler.waitMs(Clock::now()));
      if (n < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      if (n > 0 && fds[1].revents) {
        // Drain everything queued; any message (or a lost burst, ENOBUFS) restarts the wait.
        for (;;) {
          ssize_t got = recv(nl, buf, sizeof buf, MSG_DONTWAIT);
          if (got > 0 || (got < 0 && errno == ENOBUFS)) {
            settler.kick(Clock::now());
            continue;
          }
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
          return;  // the socket is broken; nothing more will arrive
        }
      }
      if (settler.due(Clock::now()) && settler.changed(CurrentKey(own))) {
        net::RunSafe("слежение за сетью", change);
      }
    }
  }
};

// The stop handle. Stopping joins the thread, except from the change function itself (the thread
// then ends after that call returns). Dropping the handle stops the watch too.
class WatchHandle {
 public:
  explicit WatchHandle(std::shared_ptr<WatchState> st) : st_(std::move(st)) {
    // Threads inherit the creating thread's network namespace: the watch sees the caller's.
    thread_ = std::thread([st = st_] { st->run(); });
  }
  ~WatchHandle() { stop(); }

  void stop() {
    std::call_once(stopped_, [this] {
      uint64_t one = 1;
      (void)!write(st_->wake, &one, sizeof one);
      if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
      else thread_.join();
    });
  }

 private:
  std::shared_ptr<WatchState> st_;
  std::once_flag stopped_;
  std::thread thread_;
};

}  // namespace

net::Result<StopFn> Watch(std::string_view own, std::function<void()> change, std::chrono::milliseconds settle) {
  int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (nl < 0) return SysError("netlink");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (bind(nl, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    auto err = SysError("netlink");
    close(nl);
    return err;
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    auto err = SysError("eventfd");
    close(nl);
    return err;
  }
  auto st = std::make_shared<WatchState>(settle, std::string(own));
  st->nl = nl;
  st->wake = wake;
  st->change = std::move(change);
  auto w = std::make_shared<WatchHandle>(std::move(st));
  StopFn stop = [w] { w->stop(); };
  return stop;
}

std::vector<std::string> Foreign(std::string_view own) {
  std::vector<std::string> out;
  auto sock = Connect();
  if (!sock) return out;
  auto links = Links(sock->get());
  if (!links) return out;
  const std::string ownLow = net::ToLower(own);
  for (nl_object* o = nl_cache_get_first(links->get()); o; o = nl_cache_get_next(o)) {
    auto* link = reinterpret_cast<rtnl_link*>(o);
    if (!LinkUp(link)) continue;
    const char* name = rtnl_link_get_name(link);
    if (!name || net::ToLower(name) == ownLow) continue;
    // The description: the link kind (tun devices in layer-2 mode read "tap") and the alias.
    const char* kind = rtnl_link_get_type(link);
    std::string desc = kind ? kind : "";
    if (desc == "tun" && rtnl_link_get_arptype(link) != ARPHRD_NONE) desc = "tap";
    if (const char* alias = rtnl_link_get_ifalias(link)) desc += fmt::format(" {}", alias);
    const std::string text = net::ToLower(fmt::format("{} {}", desc, name));
    for (const auto& m : TunnelMarkers()) {
      if (text.find(m) != std::string::npos) {
        out.emplace_back(name);
        break;
      }
    }
  }
  return out;
}

}  // namespace tervik::sysnet
