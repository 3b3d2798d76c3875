// The system's resolver pointed at the tunnel's DNS server while the tunnel is on, by whatever
// manages it on this host, and put back afterwards. On Windows the engine sets its adapter's DNS
// itself, so the calls there change nothing.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/json.h"
#include "client/net/error.h"

namespace tervik::sysnet {

// Who manages the system's resolver.
enum class ResolverManager {
  Resolved,        // systemd-resolved is the system resolver: per-link settings over D-Bus
  Resolvconf,      // resolvconf or openresolv writes the file: an interface record of ours
  NetworkManager,  // NetworkManager writes the file: changed as a static file, kept in place
  File,            // nobody: the file itself
};

// What DetectResolver decides on, read from the host.
struct ResolverFacts {
  bool confIsLink = false;
  std::string linkTarget;  // the link's target made absolute, when confIsLink
  std::string confText;    // the file's text (through the link), bounded
  std::string nsswitch;    // nsswitch.conf's text, bounded
  bool haveResolvconf = false;
};

ResolverManager DetectResolver(const ResolverFacts& f);
std::string_view ManagerName(ResolverManager m);

// The resolver settings made for the tunnel; stored in state.json inside the "tunnel" record under
// "resolver", written before the change is made. Missing or mistyped keys leave the field as it was.
struct ResolverRecord {
  std::string Kind;    // "kind": "resolved", "resolvconf" or "file"; empty when nothing was changed
  std::string Link;    // "link": the tunnel link the settings belong to (resolved, resolvconf)
  std::string Was;     // "was" (file): "file", "link" or "none", what stood at the path before
  std::string Target;  // "target" (file): the symbolic link's own target, when Was is "link"
  std::string Text;    // "text" (file): the old file's content, when Was is "file"
  int Mode = 0644;     // "mode" (file): the old file's permission bits
  std::string Wrote;   // "wrote" (file): the content put there, so another program's since is left

  bool empty() const { return Kind.empty(); }
  friend bool operator==(const ResolverRecord&, const ResolverRecord&) = default;
};

void to_json(core::Json& j, const ResolverRecord& r);
void from_json(const core::Json& j, ResolverRecord& r);

// The largest resolv.conf kept in the record; a larger one is left alone and the call fails.
inline constexpr size_t kMaxResolvConf = 64 * 1024;

// The file form's content: the tunnel's server alone, with the old file's search and options lines
// kept so that short names still complete.
std::string TunnelResolvConf(std::string_view old, std::string_view server);

// The file form's defence against another program rewriting the file: at most kMax put-backs in any
// minute; past that the rewriter is left alone and the fight reported.
class RewriteBudget {
 public:
  static constexpr int kMax = 5;
  using Clock = std::chrono::steady_clock;
  // Counts one put-back at `now`; false when it would be one too many in the last minute.
  bool take(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;
};

// Where this host keeps its resolver settings. The defaults are the system's; tests give their own.
struct ResolverHost {
  std::string resolvConf = "/etc/resolv.conf";
  std::string nsswitch = "/etc/nsswitch.conf";
  std::string bus;  // D-Bus address for resolved; empty means the system bus
  // Folders searched for resolvconf, never PATH: the service runs as root.
  std::vector<std::string> programDirs = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
};

struct ResolverSpec {
  std::string Link;    // the engine's tunnel link
  std::string Server;  // the tunnel's DNS server, an IPv4 address ("172.19.0.2")
  // Told, on the keeper's thread, when another program keeps rewriting the file; never under a lock.
  std::function<void(const std::string& text)> warn;
};

using ResolverSaveFn = std::function<net::Error(const ResolverRecord& rec)>;

struct ResolverResult {
  ResolverRecord rec;  // the record as stored last
  net::Error err;
};

// One host's resolver. Point and Restore may be called from any thread, one at a time per instance
// (the daemon's work lock); the file form's keeper runs on a thread of its own while pointed.
class Resolver {
 public:
  explicit Resolver(ResolverHost host = {});
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Points the resolver at spec.Server for spec.Link over `have` (the record of this connect, empty
  // at its first engine): recorded through `save` before anything changes. Called again for each
  // engine, whose link is new.
  ResolverResult Point(const ResolverSpec& spec, const ResolverRecord& have, const ResolverSaveFn& save);
  // Takes back what the record lists; a file another program wrote since stays. Failures are skipped.
  void Restore(const ResolverRecord& rec);
  // Whether the keeper still puts the file back (false once it gave up or when none runs).
  bool Keeping();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervik::sysnet
