#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef TERVIK_SYSNET_SDBUS
#include <systemd/sd-bus.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "client/net/fd.h"
#include "client/net/sync.h"
#include "client/net/task.h"
#include "client/net/thread.h"
#include "client/sysnet/resolver.h"
#include "client/sysnet/toolrun_linux.h"

namespace tervik::sysnet {

namespace {

constexpr auto kProgramLimit = std::chrono::seconds(5);
constexpr uint64_t kBusTimeoutUsec = 5'000'000;

std::string errnoText(int e) { return std::strerror(e); }

// A regular file's text, at most `cap` bytes; ENOENT and others as errno, EFBIG when longer,
// EINVAL for anything but a regular file (a pipe or a device at the end of a link is never waited on).
int readBounded(const std::string& path, size_t cap, std::string& out, bool follow = true) {
  net::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW)));
  if (!fd.valid()) return errno;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (out.size() + static_cast<size_t>(n) > cap) return EFBIG;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string findProgram(const std::vector<std::string>& dirs, const char* name) {
  for (const std::string& d : dirs) {
    std::string p = d + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Runs argv (no shell) with `input` on standard input, at most kProgramLimit; its output, bounded.
net::Result<std::string> runProgram(const std::vector<std::string>& args, std::string_view input) {
  auto r = RunTool(args, input, kProgramLimit, args[0]);
  if (!r.ok()) return r.error();
  if (!r->ok()) return net::Error::New(fmt::format("{}: {}", args[0], r->why()));
  return std::move(r->output);
}

// ---- the file itself ----

// Puts text at path. A bind-mounted file (containers, some sandboxes) cannot be replaced by a rename
// (EBUSY): it is rewritten in place then, never through a symbolic link. No fsync: the file is
// volatile configuration, its record in state.json is not flushed either, and ext4 orders a
// replacing rename or a truncating rewrite after the data; the flushes would cost a connect 10 ms.
net::Error writeInPlace(const std::string& path, std::string_view text) {
  net::Fd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return net::Error::New(fmt::format("{}: {}", path, errnoText(errno)));
  if (write(fd.get(), text.data(), text.size()) != ssize_t(text.size())) {
    return net::Error::New(fmt::format("{}: {}", path, errnoText(errno)));
  }
  return {};
}

// A file mounted over its path sits on another device than its folder (a bind mount from the same
// file system does not show that way and is found by the rename's EBUSY).
bool mountedOver(const std::string& path) {
  struct stat file {
  }, dir{};
  return lstat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode) &&
         stat(std::filesystem::path(path).parent_path().c_str(), &dir) == 0 && file.st_dev != dir.st_dev;
}

net::Error writeResolv(const std::string& path, std::string_view text, int mode) {
  if (mountedOver(path)) return writeInPlace(path, text);
  const std::string tmp = path + ".tervik-tmp";
  {
    unlink(tmp.c_str());  // whatever sits there, a link included, is not written through
    net::Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return net::Error::New(fmt::format("{}: {}", tmp, errnoText(errno)));
    if (fchmod(fd.get(), static_cast<mode_t>(mode)) != 0 ||
        write(fd.get(), text.data(), text.size()) != ssize_t(text.size())) {
      int e = errno;
      unlink(tmp.c_str());
      return net::Error::New(fmt::format("{}: {}", tmp, errnoText(e)));
    }
  }
  if (rename(tmp.c_str(), path.c_str()) == 0) return {};
  int e = errno;
  unlink(tmp.c_str());
  if (e != EBUSY) return net::Error::New(fmt::format("{}: {}", path, errnoText(e)));
  return writeInPlace(path, text);
}

// The regular file's text at path; nullopt when it is something else or unreadable.
std::optional<std::string> regularText(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string now;
  if (readBounded(path, kMaxResolvConf, now, false) != 0) return std::nullopt;
  return now;
}

// Whether path is a regular file holding exactly `want`.
bool holds(const std::string& path, const std::string& want) { return regularText(path) == want; }

// Whether the file is ours to put back: what we wrote, or a write of ours cut short (a bind-mounted
// file is written in place, so a kill in the middle leaves the start of the text).
bool oursToRestore(const std::string& path, const ResolverRecord& rec) {
  auto now = regularText(path);
  if (!now) return false;
  if (std::string_view(rec.Wrote).substr(0, now->size()) == *now) return true;
  return rec.Was == "file" && *now != rec.Text && std::string_view(rec.Text).substr(0, now->size()) == *now;
}

// A symbolic link's target as it may be written back: not empty, no NUL, bounded.
bool sane(const std::string& target) {
  return !target.empty() && target.size() < 4096 && target.find('\0') == std::string::npos;
}

// Keeps the tunnel's file at its path while the tunnel is on: a rewrite by another program is put
// back as soon as inotify tells of it, within the budget.
class Keeper {
 public:
  Keeper(std::string path, std::string want, std::function<void(const std::string&)> warn)
      : path_(std::move(path)), want_(std::move(want)), warn_(std::move(warn)) {}
  ~Keeper() {
    stop();
    // Closing an inotify descriptor waits out the kernel's grace period (about 15 ms here): off
    // the teardown's path.
    if (ino_.valid()) net::Detach([fd = ino_.release()] { ::close(fd); });
  }

  net::Error start() {
    ino_.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    stop_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!ino_.valid() || !stop_.valid()) return net::Error::New("inotify: " + errnoText(errno));
    std::filesystem::path p(path_);
    name_ = p.filename().string();
    // The folder tells of a rename over the file; the file itself of a write in place (a
    // bind-mounted one is in another folder as far as the kernel knows).
    if (inotify_add_watch(ino_.get(), p.parent_path().c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM) < 0) {
      return net::Error::New(fmt::format("inotify {}: {}", p.parent_path().string(), errnoText(errno)));
    }
    watchFile();
    keeping_ = true;
    thread_ = net::Start("resolv.conf", [this] { run(); });
    return {};
  }

  void stop() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    (void)!write(stop_.get(), &one, sizeof one);
    thread_.join();
    keeping_ = false;
  }

  bool keeping() const { return keeping_; }

 private:
  void watchFile() { (void)inotify_add_watch(ino_.get(), path_.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB); }

  // Reads what inotify has; false when nothing in it concerns the file.
  bool drain() {
    bool ours = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(ino_.get(), buf, sizeof buf);
      if (n <= 0) return ours;
      for (char* at = buf; at < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(at);
        if (ev->len == 0 || name_ == ev->name) ours = true;
        at += sizeof(inotify_event) + ev->len;
      }
    }
  }

  // Waits for either descriptor; false once stopped.
  bool wait(int timeoutMs) {
    pollfd pf[2] = {{stop_.get(), POLLIN, 0}, {ino_.get(), POLLIN, 0}};
    for (;;) {
      int r = poll(pf, 2, timeoutMs);
      if (r < 0 && errno == EINTR) continue;
      return !(pf[0].revents & POLLIN);
    }
  }

  void run() {
    while (keeping_) {
      if (!wait(-1)) return;
      if (!drain()) continue;
      // A writer may take a few steps (truncate, write, close): let it finish first.
      if (!wait(50)) return;
      drain();
      if (holds(path_, want_)) continue;
      if (!budget_.take(RewriteBudget::Clock::now())) {
        keeping_ = false;
        if (warn_) {
          warn_(
              fmt::format("{} переписывает другая программа (больше {} раз за минуту): DNS системы идёт мимо "
                          "туннеля, файл оставлен ей",
                          path_, RewriteBudget::kMax));
        }
        return;
      }
      if (net::Error e = writeResolv(path_, want_, 0644); !e.ok()) {
        if (warn_) warn_("не вернуть DNS туннеля в " + e.text());
      }
      watchFile();  // a rename made a new file
    }
  }

  const std::string path_, want_;
  const std::function<void(const std::string&)> warn_;
  std::string name_;
  net::Fd ino_, stop_;
  std::thread thread_;
  std::atomic<bool> keeping_{false};
  RewriteBudget budget_;  // the keeper's thread only
};

// ---- systemd-resolved ----

#ifdef TERVIK_SYSNET_SDBUS
class Bus {
 public:
  ~Bus() {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  net::Error open(const std::string& address) {
    int r;
    if (address.empty()) {
      r = sd_bus_open_system(&bus_);
    } else {
      r = sd_bus_new(&bus_);
      if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
      if (r >= 0) r = sd_bus_start(bus_);
    }
    if (r < 0) return net::Error::New("нет связи с D-Bus: " + errnoText(-r));
    return {};
  }
  // Calls one method of resolved's manager with arguments appended by `add`.
  net::Error call(const char* method, const std::function<int(sd_bus_message*)>& add, bool* unknownMethod = nullptr,
                  bool* noLink = nullptr) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                                           "org.freedesktop.resolve1.Manager", method);
    if (r >= 0) r = add(m);
    if (r < 0) {
      sd_bus_message_unref(m);
      return net::Error::New(fmt::format("{}: {}", method, errnoText(-r)));
    }
    sd_bus_error err = SD_BUS_ERROR_NULL;
    r = sd_bus_call(bus_, m, kBusTimeoutUsec, &err, nullptr);
    sd_bus_message_unref(m);
    net::Error out;
    if (r < 0) {
      if (unknownMethod) *unknownMethod = sd_bus_error_has_name(&err, SD_BUS_ERROR_UNKNOWN_METHOD);
      if (noLink) *noLink = sd_bus_error_has_name(&err, "org.freedesktop.resolve1.NoSuchLink");
      out = net::Error::New(fmt::format("{}: {}", method, err.message ? err.message : errnoText(-r)));
    }
    sd_bus_error_free(&err);
    return out;
  }

 private:
  sd_bus* bus_ = nullptr;
};

net::Error resolvedPoint(const std::string& address, int index, const std::string& server) {
  in_addr a{};
  if (inet_pton(AF_INET, server.c_str(), &a) != 1) return net::Error::New("адрес DNS туннеля не IPv4: " + server);
  Bus bus;
  if (net::Error e = bus.open(address); !e.ok()) return e;
  // resolved learns of a new link from netlink on its own time: a link it does not know yet is
  // asked about again for a while.
  for (int tries = 0;; ++tries) {
    bool noLink = false;
    net::Error e = bus.call(
        "SetLinkDNS",
        [&](sd_bus_message* m) {
          int r = sd_bus_message_append(m, "i", index);
          if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iay)");
          if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iay");
          if (r >= 0) r = sd_bus_message_append(m, "i", AF_INET);
          if (r >= 0) r = sd_bus_message_append_array(m, 'y', &a, sizeof a);
          if (r >= 0) r = sd_bus_message_close_container(m);
          if (r >= 0) r = sd_bus_message_close_container(m);
          return r;
        },
        nullptr, &noLink);
    if (e.ok()) break;
    if (!noLink || tries >= 40) return e;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // "~.": the root domain as a routing-only domain, so every name is asked on this link.
  if (net::Error e = bus.call("SetLinkDomains",
                              [&](sd_bus_message* m) { return sd_bus_message_append(m, "ia(sb)", index, 1, ".", 1); });
      !e.ok()) {
    return e;
  }
  bool unknown = false;
  net::Error e = bus.call(
      "SetLinkDefaultRoute", [&](sd_bus_message* m) { return sd_bus_message_append(m, "ib", index, 1); }, &unknown);
  // resolved before 246 has no such method; "~." alone makes the link the default route there.
  if (!e.ok() && !unknown) return e;
  return {};
}

void resolvedRevert(const std::string& address, int index) {
  Bus bus;
  if (!bus.open(address).ok()) return;
  (void)bus.call("RevertLink", [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", index); });
}
#else
net::Error resolvedPoint(const std::string&, int, const std::string&) {
  return net::Error::New("служба собрана без sd-bus");
}
void resolvedRevert(const std::string&, int) {}
#endif

// ---- resolvconf ----

std::string resolvconfName(const std::string& link) { return link + ".tervik"; }

// openresolv marks a record exclusive (-x): only it is used while it stands. Debian's resolvconf
// has no such mode and refuses --version.
bool isOpenresolv(const std::string& program) {
  auto v = runProgram({program, "--version"}, "");
  return v.ok() && v->rfind("openresolv", 0) == 0;
}

}  // namespace

struct Resolver::Impl {
  ResolverHost host;
  net::Mutex mu;
  std::unique_ptr<Keeper> keeper GUARDED_BY(mu);

  ResolverFacts facts() {
    ResolverFacts f;
    struct stat st {};
    if (lstat(host.resolvConf.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      f.confIsLink = true;
      std::error_code ec;
      std::filesystem::path t = std::filesystem::read_symlink(host.resolvConf, ec);
      if (t.is_relative()) t = std::filesystem::path(host.resolvConf).parent_path() / t;
      f.linkTarget = t.lexically_normal().string();
    }
    (void)readBounded(host.resolvConf, kMaxResolvConf, f.confText);
    (void)readBounded(host.nsswitch, kMaxResolvConf, f.nsswitch);
    f.haveResolvconf = !findProgram(host.programDirs, "resolvconf").empty();
    return f;
  }

  std::unique_ptr<Keeper> takeKeeper() {
    net::MutexLock lk(mu);
    return std::move(keeper);
  }

  net::Error keep(const ResolverRecord& rec, const ResolverSpec& spec) {
    std::unique_ptr<Keeper> old = takeKeeper();
    if (old) old->stop();
    auto k = std::make_unique<Keeper>(host.resolvConf, rec.Wrote, spec.warn);
    if (net::Error e = k->start(); !e.ok()) return e;
    net::MutexLock lk(mu);
    keeper = std::move(k);
    return {};
  }

  ResolverResult pointFile(const ResolverSpec& spec, const ResolverRecord& have, const ResolverSaveFn& save) {
    ResolverResult out{have, {}};
    const std::string& path = host.resolvConf;
    if (have.Kind == "file") {
      // This connect's earlier engine pointed it already: only keep it so.
      if (!holds(path, have.Wrote)) {
        if (net::Error e = writeResolv(path, have.Wrote, 0644); !e.ok()) out.err = e;
      }
      if (out.err.ok() && !keeping()) out.err = keep(have, spec);
      return out;
    }
    ResolverRecord rec;
    rec.Kind = "file";
    std::string old;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return {have, net::Error::New(fmt::format("{}: {}", path, errnoText(errno)))};
      rec.Was = "none";
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      rec.Target = std::filesystem::read_symlink(path, ec).string();
      if (ec || !sane(rec.Target)) return {have, net::Error::New(fmt::format("{}: ссылка не читается", path))};
      rec.Was = "link";
      (void)readBounded(path, kMaxResolvConf, old);  // the search lines of what it leads to
    } else if (S_ISREG(st.st_mode)) {
      int e = readBounded(path, kMaxResolvConf, old, false);
      if (e == EFBIG) return {have, net::Error::New(fmt::format("{} больше {} байт", path, kMaxResolvConf))};
      if (e != 0) return {have, net::Error::New(fmt::format("{}: {}", path, errnoText(e)))};
      rec.Was = "file";
      rec.Text = old;
      rec.Mode = static_cast<int>(st.st_mode & 0777);
    } else {
      return {have, net::Error::New(fmt::format("{} не обычный файл", path))};
    }
    rec.Wrote = TunnelResolvConf(old, spec.Server);
    if (net::Error e = save(rec); !e.ok()) return {have, e};
    if (net::Error e = writeResolv(path, rec.Wrote, 0644); !e.ok()) {
      (void)save(have);
      return {have, e};
    }
    out.rec = rec;
    out.err = keep(rec, spec);
    return out;
  }

  ResolverResult pointResolved(const ResolverSpec& spec, const ResolverRecord& have, const ResolverSaveFn& save) {
    ResolverRecord rec{.Kind = "resolved", .Link = spec.Link};
    if (rec != have) {
      if (net::Error e = save(rec); !e.ok()) return {have, e};
    }
    unsigned index = if_nametoindex(spec.Link.c_str());
    if (index == 0) return {rec, net::Error::New(fmt::format("адаптер {}: {}", spec.Link, errnoText(errno)))};
    net::Error e = resolvedPoint(host.bus, static_cast<int>(index), spec.Server);
    if (!e.ok()) e = net::Error::Wrap("systemd-resolved", e);
    return {rec, e};
  }

  ResolverResult pointResolvconf(const ResolverSpec& spec, const ResolverRecord& have, const ResolverSaveFn& save) {
    std::string program = findProgram(host.programDirs, "resolvconf");
    if (program.empty()) return {have, net::Error::New("resolvconf не найден")};
    ResolverRecord rec{.Kind = "resolvconf", .Link = spec.Link};
    if (rec != have) {
      if (net::Error e = save(rec); !e.ok()) return {have, e};
    }
    std::vector<std::string> args = {program};
    if (isOpenresolv(program)) args.push_back("-x");
    args.push_back("-a");
    args.push_back(resolvconfName(spec.Link));
    auto r = runProgram(args, "nameserver " + spec.Server + "\n");
    return {rec, r.ok() ? net::Error() : r.error()};
  }

  bool keeping() {
    net::MutexLock lk(mu);
    return keeper && keeper->keeping();
  }
};

Resolver::Resolver(ResolverHost host) : impl_(std::make_unique<Impl>()) { impl_->host = std::move(host); }

Resolver::~Resolver() {
  if (auto k = impl_->takeKeeper()) k->stop();
}

bool Resolver::Keeping() { return impl_->keeping(); }

ResolverResult Resolver::Point(const ResolverSpec& spec, const ResolverRecord& have, const ResolverSaveFn& save) {
  if (have.Kind == "resolved") return impl_->pointResolved(spec, have, save);
  if (have.Kind == "resolvconf") return impl_->pointResolvconf(spec, have, save);
  if (have.Kind == "file") return impl_->pointFile(spec, have, save);

  ResolverManager m = DetectResolver(impl_->facts());
  switch (m) {
    case ResolverManager::Resolved: {
      ResolverResult r = impl_->pointResolved(spec, have, save);
      if (r.err.ok()) return r;
      // Not reachable on the bus: the file is what programs read then (nss-resolve falls through to
      // it when resolved is down).
      if (spec.warn) spec.warn(r.err.text() + ": пишу DNS туннеля прямо в файл");
      Restore(r.rec);
      (void)save(have);
      return impl_->pointFile(spec, have, save);
    }
    case ResolverManager::Resolvconf:
      return impl_->pointResolvconf(spec, have, save);
    case ResolverManager::NetworkManager:
    case ResolverManager::File:
      return impl_->pointFile(spec, have, save);
  }
  return {have, {}};
}

void Resolver::Restore(const ResolverRecord& rec) {
  if (auto k = impl_->takeKeeper()) k->stop();
  const ResolverHost& host = impl_->host;
  if (rec.Kind == "resolved") {
    // A link that is gone took its settings with it.
    if (unsigned index = if_nametoindex(rec.Link.c_str()); index != 0)
      resolvedRevert(host.bus, static_cast<int>(index));
    return;
  }
  if (rec.Kind == "resolvconf") {
    std::string program = findProgram(host.programDirs, "resolvconf");
    if (!program.empty() && !rec.Link.empty() && rec.Link.find('/') == std::string::npos) {
      (void)runProgram({program, "-d", resolvconfName(rec.Link)}, "");
    }
    return;
  }
  if (rec.Kind != "file") return;
  const std::string& path = host.resolvConf;
  // Another program wrote its own since (the keeper gave up, or the service was down): that stays.
  if (!oursToRestore(path, rec)) return;
  if (rec.Was == "file") {
    (void)writeResolv(path, rec.Text, rec.Mode);
  } else if (rec.Was == "link" && sane(rec.Target)) {
    const std::string tmp = path + ".tervik-tmp";
    unlink(tmp.c_str());
    if (symlink(rec.Target.c_str(), tmp.c_str()) == 0 && rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
  } else if (rec.Was == "none") {
    unlink(path.c_str());
  }
}

}  // namespace tervik::sysnet
