#include "client/sysnet/resolved_linux_testutil.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/net/testing/poll.h"

namespace tervik::sysnet::testing {

PrivateBus::PrivateBus(const std::string& folder) {
  const std::string socket = folder + "/bus";
  address_ = "unix:path=" + socket;
  const std::string conf = folder + "/bus.conf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the fork, so the daemon reads a complete configuration.
  std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>custom</type><listen>"
                      << address_
                      << "</listen><auth>EXTERNAL</auth>"
                         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  pid_ = fork();
  if (pid_ == 0) {
    // --nofork keeps the daemon in the process whose pid the destructor signals and reaps.
    execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + conf).c_str(), "--nofork", "--nopidfile",
           static_cast<char*>(nullptr));
    // Reached only when the exec failed. _exit ends the child without running the exit handlers or
    // flushing the stdio buffers it copied from the parent.
    _exit(127);
  }
  // The daemon creates its socket some time after fork returns, so construction waits for the file
  // to appear. A failed fork skips the wait and leaves ok() false.
  ok_ = pid_ > 0 && net::testing::Eventually([&] { return access(socket.c_str(), F_OK) == 0; });
}

PrivateBus::~PrivateBus() {
  // The guard matters because kill with -1, the value left by a failed fork, would signal every
  // process the caller may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

struct StandInResolved::Methods {
  static StandInResolved* self(void* p) { return static_cast<StandInResolved*>(p); }

  // Reads the leading interface index and so moves the message's read position to the arguments
  // after it; a handler must call this before reading anything else. Zero means the link is
  // usable, and a negative result goes straight back to sd-bus as the error reply.
  static int link(sd_bus_message* m, sd_bus_error* err, int* index) {
    int r = sd_bus_message_read(m, "i", index);
    if (r < 0) return r;
    char name[IF_NAMESIZE];
    if (*index <= 0) return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "Invalid interface index");
    if (!if_indextoname(static_cast<unsigned>(*index), name)) {
      return sd_bus_error_setf(err, "org.freedesktop.resolve1.NoSuchLink", "Link %i not known", *index);
    }
    if (std::string(name) == "lo") {
      return sd_bus_error_setf(err, "org.freedesktop.resolve1.LinkBusy", "Link %s is loopback device.", name);
    }
    return 0;
  }

  // Logs the call and applies the change under one lock, so readers never see one without the
  // other. An index not yet in the map gets a fresh entry with defaultRoute at -1.
  static void note(void* p, std::string s, const std::function<void(ResolvedLink&)>& change, int index) {
    StandInResolved* me = self(p);
    net::MutexLock lk(me->mu_);
    me->calls_.push_back(std::move(s));
    change(me->links_[index]);
  }

  static int setDNS(sd_bus_message* m, void* p, sd_bus_error* err) {
    int index = 0;
    if (int r = link(m, err, &index); r != 0) return r;
    std::vector<std::string> list;
    int r = sd_bus_message_enter_container(m, 'a', "(iay)");
    // Entering a struct yields 0 at the end of the array, which ends the loop with r not negative;
    // each struct has to be exited before the next can be entered.
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "iay")) > 0) {
      int family = 0;
      const void* bytes = nullptr;
      size_t n = 0;
      if ((r = sd_bus_message_read(m, "i", &family)) < 0) break;
      if ((r = sd_bus_message_read_array(m, 'y', &bytes, &n)) < 0) break;
      if (family != AF_INET || n != 4)
        return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "Invalid DNS server address");
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, bytes, text, sizeof text);
      list.push_back(text);
      if ((r = sd_bus_message_exit_container(m)) < 0) break;
    }
    if (r < 0) return r;
    note(
        p, fmt::format("SetLinkDNS {} {}", index, fmt::join(list, ",")), [&](ResolvedLink& l) { l.dns = list; }, index);
    return sd_bus_reply_method_return(m, nullptr);
  }

  static int setDomains(sd_bus_message* m, void* p, sd_bus_error* err) {
    int index = 0;
    if (int r = link(m, err, &index); r != 0) return r;
    std::vector<std::string> list;
    int r = sd_bus_message_enter_container(m, 'a', "(sb)");
    const char* name = nullptr;
    // An int, because sd-bus stores a D-Bus boolean through an int pointer; a bool would be too
    // small for the write.
    int route = 0;
    while (r >= 0 && (r = sd_bus_message_read(m, "(sb)", &name, &route)) > 0) {
      if (!route && std::string(name) == ".") {
        return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "Root domain is not suitable as search domain");
      }
      // The flag becomes a "~" prefix: (".", true) is kept as "~.", the form upstream() looks for,
      // and ("corp", false) as "corp".
      list.push_back((route ? "~" : "") + std::string(name));
    }
    if (r < 0) return r;
    note(
        p, fmt::format("SetLinkDomains {} {}", index, fmt::join(list, ",")), [&](ResolvedLink& l) { l.domains = list; },
        index);
    return sd_bus_reply_method_return(m, nullptr);
  }

  static int setDefaultRoute(sd_bus_message* m, void* p, sd_bus_error* err) {
    int index = 0;
    if (int r = link(m, err, &index); r != 0) return r;
    int on = 0;
    if (int r = sd_bus_message_read(m, "b", &on); r < 0) return r;
    note(
        p, fmt::format("SetLinkDefaultRoute {} {}", index, on ? "yes" : "no"),
        [&](ResolvedLink& l) { l.defaultRoute = on ? 1 : 0; }, index);
    return sd_bus_reply_method_return(m, nullptr);
  }

  static int revert(sd_bus_message* m, void* p, sd_bus_error* err) {
    int index = 0;
    if (int r = link(m, err, &index); r != 0) return r;
    StandInResolved* me = self(p);
    {
      net::MutexLock lk(me->mu_);
      me->calls_.push_back(fmt::format("RevertLink {}", index));
      // Erasing an index without settings does nothing, so reverting an untouched link still
      // succeeds and is logged.
      me->links_.erase(index);
    }
    return sd_bus_reply_method_return(m, nullptr);
  }
};

StandInResolved::StandInResolved(const std::string& busAddress, const std::string& uplink) : uplink_(uplink) {
  if (!uplink_.empty()) {
    stubFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.53", &a.sin_addr);
    // Binding here, before the thread starts, lets early questions queue in the socket. On failure
    // neither thread is started and ok() stays false; the destructor still closes the descriptor.
    if (stubFd_ < 0 || bind(stubFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    stubThread_ = std::thread([this] { stub(); });
  }
  // A new thread inherits its creator's network namespace, which decides the interfaces the
  // handlers can look up.
  thread_ = std::thread([this, busAddress] { serve(busAddress); });
  ready_ = net::testing::Eventually([&] { return up_.load(); });
}

StandInResolved::~StandInResolved() {
  stop_ = true;
  // Both joins come before the close because the stub thread uses the descriptor until it ends. A
  // question in progress can delay this by its one-second receive timeout.
  if (thread_.joinable()) thread_.join();
  if (stubThread_.joinable()) stubThread_.join();
  if (stubFd_ >= 0) close(stubFd_);
}

std::vector<std::string> StandInResolved::calls() {
  net::MutexLock lk(mu_);
  return calls_;
}

std::map<int, ResolvedLink> StandInResolved::links() {
  net::MutexLock lk(mu_);
  pruneLocked();
  return links_;
}

// resolved forgets a link's settings when the link goes away.
void StandInResolved::pruneLocked() {
  char name[IF_NAMESIZE];
  // The lookup uses the calling thread's network namespace, so a call from another one would drop
  // entries whose links still exist.
  std::erase_if(links_, [&](const auto& l) { return !if_indextoname(static_cast<unsigned>(l.first), name); });
}

std::string StandInResolved::lastUpstream() {
  net::MutexLock lk(mu_);
  return last_;
}

// A link whose routing domain covers every name takes every question; the physical link's server
// only answers when none does.
std::string StandInResolved::upstream() {
  net::MutexLock lk(mu_);
  pruneLocked();
  for (const auto& [index, l] : links_) {
    for (const auto& d : l.domains) {
      if (d == "~." && !l.dns.empty()) return last_ = l.dns.front();
    }
  }
  return last_ = uplink_;
}

void StandInResolved::stub() {
  while (!stop_) {
    pollfd p{stubFd_, POLLIN, 0};
    // The 20 ms limit lets the loop notice the stop flag when no questions arrive.
    if (poll(&p, 1, 20) <= 0) continue;
    char q[4096];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(stubFd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    sockaddr_in up{};
    up.sin_family = AF_INET;
    up.sin_port = htons(53);
    if (inet_pton(AF_INET, upstream().c_str(), &up.sin_addr) != 1) continue;
    // A fresh socket for each question keeps a late answer to an earlier one from being relayed as
    // the answer to this one.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char a[4096];
    ssize_t got = -1;
    // Connecting a UDP socket makes recv accept datagrams only from the chosen server.
    if (connect(fd, reinterpret_cast<sockaddr*>(&up), sizeof up) == 0 && send(fd, q, size_t(n), 0) == n) {
      got = recv(fd, a, sizeof a, 0);
    }
    close(fd);
    // The answer is passed on byte for byte, so the DNS transaction ID still matches. If none
    // came, nothing is sent and the asking program runs into its own timeout.
    if (got > 0) sendto(stubFd_, a, size_t(got), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

void StandInResolved::serve(const std::string& address) {
  // Static because sd-bus refers to the table for as long as the object is registered.
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", Methods::setDNS, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", Methods::setDomains, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", Methods::setDefaultRoute, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RevertLink", "i", "", Methods::revert, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  // The chain stops at the first failure. The methods are registered before the name is requested,
  // so a client that finds the name also finds them.
  bool fine = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
              sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
              sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager",
                                       vtable, this) >= 0 &&
              sd_bus_request_name(bus, "org.freedesktop.resolve1", 0) >= 0;
  up_ = fine;
  while (fine && !stop_) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    // Waits only when nothing was left to process, so queued messages are handled without a pause.
    if (r == 0) sd_bus_wait(bus, 20'000);  // short, so the stop flag is seen
  }
  sd_bus_slot_unref(slot);
  if (bus) sd_bus_flush_close_unref(bus);
}

}  // namespace tervik::sysnet::testing
