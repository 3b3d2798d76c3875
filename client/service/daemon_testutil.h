// A daemon on a temporary data directory with the recording fake network, a log file of its own and
// millisecond timings, for the service's tests.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "client/net/testing/servers.h"
#include "client/net/testing/tempdir.h"
#include "client/service/daemon.h"
#include "client/sysnet/fake_network.h"

namespace tervik::service::testing {

// Share links of three servers whose credentials must never show up in the clear.
extern const char* const kSecretPassword;
std::vector<std::string> SampleLinks();

struct DaemonEnv {
  net::testing::TempDir dir;
  sysnet::FakeNetwork network;
  net::Logger logger;
  Store store;
  Timings timings = FastTimings();
  std::vector<procs::Proc> procs;
  std::shared_ptr<std::atomic<int>> listed = std::make_shared<std::atomic<int>>(0);

  DaemonEnv();
  // A daemon over this environment (a fresh one each call: a "restart").
  std::unique_ptr<Daemon> make();
  // The log file so far.
  std::string logText() const;

  static Timings FastTimings();
};

// Serves a subscription document over HTTPS at "/sub"; `body` can be changed between requests.
struct SubServer {
  net::testing::HttpsServer https;
  std::mutex mu;
  std::string body;
  int status = 200;
  std::atomic<int> hits{0};

  SubServer();
  std::string url() { return https.url() + "/sub"; }
  void set(std::string b, int st = 200);
};

// Lines joined by "\n".
std::string Lines(const std::vector<std::string>& links);

}  // namespace tervik::service::testing
