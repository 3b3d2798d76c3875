// A stand-in engine for the failure modes a real engine cannot be made to show on demand. It reads its
// configuration from standard input like the real one and opens the configuration's SOCKS inbounds:
// each connection gets the SOCKS5 greeting and password check against the inbounds' accounts, and a
// CONNECT is answered with success and an echo of what is sent (nothing is proxied).
//
//   fake_engine fail           prints an error on both streams and exits 23 before opening anything
//   fake_engine quiet-exit     exits 3 at once without a word
//   fake_engine hang           never reads its input and never opens a port
//   fake_engine serve          opens the inbounds, runs until terminated
//   fake_engine stubborn       opens the inbounds and ignores SIGTERM
//   fake_engine crash          opens the inbounds and exits 3 soon after each has had a login
//   fake_engine mute           opens the inbounds, answers the first connection to each, then holds
//                              every later connection open and never answers
//   fake_engine record FILE    writes the configuration it got to FILE, then serves, appending a
//                              line to FILE.conns for every connection
//   fake_engine socks FILE     serves, appending "type host port" of every CONNECT request to FILE
//   fake_engine deny           opens the inbounds but turns every password down
//   fake_engine busy FILE N    appends a line to FILE per run; in the first N runs a port of the
//                              inbounds is taken before they open, so the run fails as the real
//                              engine does; later runs serve
#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/engine/fake_engine_os.h"
#include "client/net/thread.h"

namespace {

using namespace tervik::engine::fake;

std::vector<int> Listen(const nlohmann::json& cfg) {
  std::vector<int> fds;
  for (const auto& in : cfg.value("inbounds", nlohmann::json::array())) {
    if (in.value("protocol", "") != "socks") continue;
    bool inUse = false;
    int fd = ListenLoopback(in.value("port", 0), 16, true, &inUse);
    if (fd < 0) {
      // Worded as the real engine words it, so a port taken meanwhile is retried as it would be.
      if (inUse) {
        std::cout << "Failed to start: main: failed to listen TCP on " << in.value("port", 0)
                  << " > listen tcp 127.0.0.1:" << in.value("port", 0) << ": bind: address already in use" << std::endl;
        std::_Exit(23);
      }
      std::perror("fake engine: listen");
      std::_Exit(4);
    }
    fds.push_back(fd);
  }
  return fds;
}

bool ReadN(int c, unsigned char* b, size_t n) {
  size_t off = 0;
  while (off < n) {
    int64_t r = ReadSome(c, b + off, n - off);
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

void Send(int c, std::initializer_list<unsigned char> bytes) {
  std::vector<unsigned char> b(bytes);
  (void)!WriteSome(c, b.data(), b.size());
}

std::atomic<size_t> logins{0};

// One SOCKS5 session (RFC 1928 with RFC 1929 passwords), then an echo.
void Socks(int c, std::map<std::string, std::string> accounts, std::string log) {
  unsigned char b[512];
  auto done = [c] { CloseSocket(c); };
  if (!ReadN(c, b, 2) || b[0] != 5 || !ReadN(c, b + 2, b[1])) return done();
  bool password = false;
  for (int i = 0; i < b[1]; ++i) password |= b[2 + i] == 2;
  if (!password) {
    Send(c, {5, 0xff});
    return done();
  }
  Send(c, {5, 2});
  if (!ReadN(c, b, 2) || !ReadN(c, b + 2, b[1] + 1u)) return done();
  std::string user(reinterpret_cast<char*>(b + 2), b[1]);
  unsigned plen = b[2 + b[1]];
  if (!ReadN(c, b, plen)) return done();
  std::string pass(reinterpret_cast<char*>(b), plen);
  auto it = accounts.find(user);
  if (it == accounts.end() || it->second != pass) {
    Send(c, {1, 1});
    return done();
  }
  Send(c, {1, 0});
  ++logins;
  if (!ReadN(c, b, 4) || b[1] != 1) return done();
  int type = b[3];
  std::string host;
  if (type == 1 && ReadN(c, b, 4)) {
    host = AddressText(b, 4);
  } else if (type == 4 && ReadN(c, b, 16)) {
    host = AddressText(b, 16);
  } else if (type == 3 && ReadN(c, b, 1) && ReadN(c, b + 1, b[0])) {
    host.assign(reinterpret_cast<char*>(b + 1), b[0]);
  } else {
    return done();
  }
  if (!ReadN(c, b, 2)) return done();
  int port = b[0] << 8 | b[1];
  if (!log.empty()) std::ofstream(log, std::ios::app) << type << " " << host << " " << port << "\n";
  Send(c, {5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  for (;;) {
    int64_t n = ReadSome(c, b, sizeof b);
    if (n <= 0 || WriteSome(c, b, static_cast<size_t>(n)) != n) break;
  }
  done();
}

struct ServeMode {
  bool stopAfterEach = false;  // return once every listener has had a login
  bool holdLater = false;      // after the first connection to a listener, hold them silent
  std::string connLog;         // file to append a line to per connection
  std::string socksLog;        // file to log the CONNECT requests to
  std::map<std::string, std::string> accounts;
};

void Serve(const std::vector<int>& fds, const ServeMode& m) {
  std::set<int> seen;
  for (;;) {
    int from = -1;
    int c = AcceptAny(fds, m.stopAfterEach ? 10 : -1, &from);
    if (c >= 0) {
      if (!m.connLog.empty()) std::ofstream(m.connLog, std::ios::app) << "conn\n";
      if (!m.holdLater || !seen.count(from))
        tervik::net::Detach([c, accounts = m.accounts, log = m.socksLog] { Socks(c, accounts, log); });
      seen.insert(from);
    }
    if (m.stopAfterEach && logins >= fds.size()) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  StartUp();
  std::string mode = argc > 1 ? argv[1] : "serve";
  if (mode == "hang") SleepForever();
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (mode == "fail") {
    std::cout << "Fake engine 1.0\nFailed to start: main: failed to load config: fake rejection" << std::endl;
    std::cerr << "fake engine: see above" << std::endl;
    return 23;
  }
  if (mode == "quiet-exit") return 3;
  auto cfg = nlohmann::json::parse(input, nullptr, false);
  if (cfg.is_discarded()) {
    std::cout << "Failed to start: fake engine: configuration is not JSON" << std::endl;
    return 23;
  }
  if (mode == "record" && argc > 2) {
    std::ofstream(argv[2]) << input;
  }
  if (mode == "busy" && argc > 3) {
    std::ofstream(argv[2], std::ios::app) << "run\n";
    std::ifstream f(argv[2]);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (std::count(all.begin(), all.end(), '\n') <= std::stoi(argv[3])) {
      // Another listener takes the first inbound's port first, as another program may.
      for (const auto& in : cfg.value("inbounds", nlohmann::json::array())) {
        if (in.value("protocol", "") != "socks") continue;
        if (ListenLoopback(in.value("port", 0), 1, false, nullptr) < 0) return 5;
        break;
      }
    }
  }
  if (mode == "stubborn") IgnoreTermination();
  auto fds = Listen(cfg);
  ServeMode m;
  for (const auto& in : cfg.value("inbounds", nlohmann::json::array())) {
    if (!in.contains("settings")) continue;
    for (const auto& a : in["settings"].value("accounts", nlohmann::json::array())) {
      m.accounts[a.value("user", "")] = a.value("pass", "");
    }
  }
  if (mode == "deny") m.accounts.clear();
  if (mode == "crash") {
    m.stopAfterEach = true;
    Serve(fds, m);
    SleepMs(300);
    std::cerr << "panic: fake crash" << std::endl;
    return 3;
  }
  m.holdLater = mode == "mute";
  if (mode == "record" && argc > 2) m.connLog = std::string(argv[2]) + ".conns";
  if (mode == "socks" && argc > 2) m.socksLog = argv[2];
  Serve(fds, m);
}
