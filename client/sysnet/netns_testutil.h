// Test helpers: throw-away network namespaces, commands run with an argument vector, and code run
// inside a namespace on a thread of its own.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tervik::sysnet::testing {

struct RunResult {
  int status = -1;  // exit status, -1 when it could not run
  std::string out;  // standard output and error together
};

// Polls cond until it holds or a generous time has passed. Link carriers of tun devices reach the
// routing code through the kernel's link watch, which may lag a link change by up to a second.
bool Eventually(const std::function<bool()>& cond);

// Runs argv[0] (found on PATH) without a shell and waits for it.
RunResult Run(const std::vector<std::string>& argv);

// Moves the calling thread into a mount namespace of its own in which /etc/resolv.conf is `copy`
// (made from the machine's file when missing), so that a service under test pointing the system's
// resolver changes the copy alone. Threads it starts afterwards stay there; the namespace goes
// with the last of them. Mounts made outside still show inside (namespaces made later under
// /run/netns among them); the copy's mount does not show outside. False, with the failure reported to the running test,
// when it cannot.
bool PrivateResolvConf(const std::string& copy);

// A network namespace that exists for the lifetime of this object. Its loopback is up.
class NetNs {
 public:
  // Empty with *why set when namespaces cannot be made here (not root, no netns support).
  static std::unique_ptr<NetNs> Create(std::string* why);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }

  // `ip -n <ns> args...`; a failure is reported to the running test and returns false.
  bool Ip(const std::vector<std::string>& args);
  // The same with the output returned (empty on failure).
  std::string IpOut(const std::vector<std::string>& args);
  // Writes a sysctl inside the namespace (e.g. "net/ipv6/conf/all/disable_ipv6", "1").
  bool Sysctl(const std::string& key, const std::string& value);

  // A veth pair a<->b inside the namespace, both ends up; `addr` (e.g. "10.10.1.1/24") on a.
  bool Veth(const std::string& a, const std::string& b, const std::string& addr);
  // A persistent tun link (operationally down until something attaches to it).
  bool Tun(const std::string& name, bool tap = false);

  // Runs fn on a new thread that entered this namespace and waits for it. Anything fn opens (sockets,
  // threads) stays in the namespace.
  template <class F>
  auto In(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::unique_ptr<R> out;
    std::exception_ptr ex;
    std::thread t([&] {
      try {
        Enter();
        out = std::make_unique<R>(fn());
      } catch (...) {
        ex = std::current_exception();
      }
    });
    t.join();
    if (ex) std::rethrow_exception(ex);
    return std::move(*out);
  }
  void InVoid(const std::function<void()>& fn) {
    In([&] {
      fn();
      return 0;
    });
  }

 private:
  explicit NetNs(std::string name) : name_(std::move(name)) {}
  void Enter();  // the calling thread joins the namespace; throws on failure

  std::string name_;
  std::vector<std::string> tuns_;
};

// Attaches to an existing tun/tap link of the calling thread's namespace, giving it a carrier while
// the object lives.
class TunAttach {
 public:
  TunAttach(const std::string& name, bool tap = false);
  ~TunAttach();
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace tervik::sysnet::testing
