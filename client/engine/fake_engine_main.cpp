// A stand-in engine for the failure modes a real engine cannot be made to show on demand. It reads its
// configuration from standard input like the real one and opens the configuration's SOCKS inbounds
// as plain listeners (connections are accepted and closed; nothing is proxied).
//
//   fake_engine fail           prints an error on both streams and exits 23 before opening anything
//   fake_engine quiet-exit     exits 3 at once without a word
//   fake_engine hang           never reads its input and never opens a port
//   fake_engine serve          opens the inbounds, runs until terminated
//   fake_engine stubborn       opens the inbounds and ignores SIGTERM
//   fake_engine crash          opens the inbounds and exits 3 once each has had a connection
//   fake_engine mute           opens the inbounds, holds every connection open and never answers
//   fake_engine record FILE    writes the configuration it got to FILE, then serves, appending a
//                              line to FILE.conns for every connection
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::vector<int> Listen(const nlohmann::json& cfg) {
  std::vector<int> fds;
  for (const auto& in : cfg.value("inbounds", nlohmann::json::array())) {
    if (in.value("protocol", "") != "socks") continue;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(in.value("port", 0)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
      std::perror("fake engine: listen");
      _exit(4);
    }
    fds.push_back(fd);
  }
  return fds;
}

struct ServeMode {
  bool stopAfterEach = false;  // return once every listener has had a connection
  bool hold = false;           // keep connections open, silent
  std::string connLog;         // file to append a line to per connection
};

void Serve(const std::vector<int>& fds, const ServeMode& m) {
  std::set<int> seen;
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  for (;;) {
    if (poll(p.data(), p.size(), -1) < 0) continue;
    for (auto& x : p) {
      if (!(x.revents & POLLIN)) continue;
      int c = accept(x.fd, nullptr, nullptr);
      if (c < 0) continue;
      if (!m.connLog.empty()) std::ofstream(m.connLog, std::ios::app) << "conn\n";
      if (!m.hold) close(c);
      seen.insert(x.fd);
    }
    if (m.stopAfterEach && seen.size() == fds.size()) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "serve";
  if (mode == "hang") {
    for (;;) pause();
  }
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
  if (mode == "stubborn") signal(SIGTERM, SIG_IGN);
  auto fds = Listen(cfg);
  ServeMode m;
  if (mode == "crash") {
    m.stopAfterEach = true;
    Serve(fds, m);
    usleep(100 * 1000);
    std::cerr << "panic: fake crash" << std::endl;
    return 3;
  }
  m.hold = mode == "mute";
  if (mode == "record" && argc > 2) m.connLog = std::string(argv[2]) + ".conns";
  Serve(fds, m);
}
