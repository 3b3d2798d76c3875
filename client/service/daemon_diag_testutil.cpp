/*
 * Runs four HTTP servers and a DNS server in the test process and starts an engine whose probes go
 * to them. Handlers count a request first, then pick the answer from the mode set at that moment,
 * so a test can change behaviour without restarting anything. Endpoints are built from the running
 * servers' addresses, and a hanging handler waits on a condition variable shared with the release
 * call.
 */
#include "client/service/daemon_diag_testutil.h"

#include <stdexcept>

#include "client/core/json.h"
#include "client/engine/engine_testutil.h"
#include "client/net/testing/testca.h"

namespace tervik::service::testing {

using namespace std::chrono_literals;

namespace {

std::string geoAnswer(const std::string& ip, DiagWorld::Geo mode) {
  bool tunnel = ip == kTunnelExit;
  core::Json j{{"status", "success"},
               {"country", tunnel ? "Germany" : "Russia"},
               {"countryCode", tunnel ? "DE" : "RU"},
               {"city", tunnel ? "Франкфурт" : "Москва"},
               {"isp", tunnel ? "Hetzner Online" : "Ростелеком"},
               {"query", ip}};
  if (mode == DiagWorld::Geo::NoAddress) j["query"] = "<b>not an address</b>";
  if (mode == DiagWorld::Geo::LinkInISP) j["isp"] = "https://isp.example/promo?ref=abcdef";
  return core::Dump(j);
}

}  // namespace

DiagWorld::DiagWorld() {
  geoServer_.server().Get("/json/", [this](const httplib::Request& req, httplib::Response& res) {
    ++geoHits;
    switch (geo.load()) {
      // 4 << 20 is 4,194,304 filler characters, about 4 MiB in the city field alone.
      case Geo::Huge:
        // Valid JSON, far beyond anything a place needs.
        res.set_content("{\"status\":\"success\",\"query\":\"" + req.remote_addr + "\",\"city\":\"" +
                            std::string(4 << 20, 'x') + "\"}",
                        "application/json");
        return;
      case Geo::NotJson:
        res.set_content("<html><body>Rate limited</body></html>", "text/html");
        return;
      case Geo::Hang:
        hold();
        res.set_content(geoAnswer(req.remote_addr, Geo::Ok), "application/json");
        return;
      default:
        res.set_content(geoAnswer(req.remote_addr, geo.load()), "application/json");
        return;
    }
  });
  echoServer_.server().Get("/", [this](const httplib::Request& req, httplib::Response& res) {
    ++echoHits;
    switch (echo.load()) {
      case Echo::Html:
        res.set_content("<!DOCTYPE html><html><a href=\"https://portal.example/login\">log in</a></html>\n",
                        "text/html");
        return;
      case Echo::Hang:
        hold();
        // Once let go, a held request gets the normal address answer.
        [[fallthrough]];
      case Echo::Ok:
        res.set_content(req.remote_addr + "\n", "text/plain");
        return;
    }
  });
  yandexServer_.server().Get("/api/v0/ip", [this](const httplib::Request& req, httplib::Response& res) {
    ++yandexHits;
    std::lock_guard<std::mutex> l(mu);
    res.set_content(yandexAnswer.empty() ? "\"" + req.remote_addr + "\"\n" : yandexAnswer, "text/plain");
  });
  probeServer_.server().Get("/generate_204", [this](const httplib::Request&, httplib::Response& res) {
    ++probeHits;
    // connectivityStatus is a plain int read on a server thread, so a test changing it while
    // requests may arrive must hold mu.
    std::lock_guard<std::mutex> l(mu);
    res.status = connectivityStatus;
  });
  geoServer_.start();
  echoServer_.start();
  yandexServer_.start();
  probeServer_.start();
  dns_ = std::make_unique<net::testing::DnsStandIn>(net::testing::DnsNames{{kYandexHost, {"127.0.0.1"}}});
}

// Without this, a handler still in hold() could keep waiting for up to 20 seconds during teardown.
DiagWorld::~DiagWorld() { release(); }

core::Endpoints DiagWorld::endpoints() const {
  core::Endpoints e;
  e.connectivityHTTPS = probeServer_.url() + "/generate_204";
  e.connectivityHTTP = "http://127.0.0.1:9/generate_204";
  e.ipEcho = echoServer_.url() + "/";
  e.speedTest = "http://127.0.0.1:9/__down?bytes=";
  e.geo = geoServer_.url() + "/json/?lang=ru";
  // Uses the name instead of the loopback address, so a client has to resolve it first, which adds
  // to the DNS count.
  e.yandexEcho = "http://" + std::string(kYandexHost) + ":" + std::to_string(yandexServer_.port()) + "/api/v0/ip";
  e.steamAPI = "http://127.0.0.1:9";
  e.tunnelDNS = dns_->address();
  return e;
}

int DiagWorld::hits() const { return geoHits + echoHits + yandexHits + probeHits + dns_->queries(); }

void DiagWorld::setYandex(std::string answer) {
  std::lock_guard<std::mutex> l(mu);
  yandexAnswer = std::move(answer);
}

std::shared_ptr<engine::Core> DiagWorld::engine(bool sameExit) { return engine(endpoints(), sameExit); }

std::shared_ptr<engine::Core> DiagWorld::engine(const core::Endpoints& e, bool sameExit) {
  core::Json proxy = engine::testing::Freedom("proxy");
  if (!sameExit) proxy["sendThrough"] = kTunnelExit;
  engine::StartOptions o;
  o.launcher = engine::testing::V2ray();
  o.endpoints = e;
  o.extraCAFile = net::testing::TestCA::Shared().caFile();
  auto core = engine::Core::Start(net::Context().WithTimeout(20s),
                                  engine::testing::Config({proxy, engine::testing::Freedom("direct")}), {"direct"}, o);
  if (!core.ok()) throw std::runtime_error("engine: " + core.error().text());
  return *core;
}

void DiagWorld::hold() {
  std::unique_lock<std::mutex> l(mu);
  // released_ is never reset: after one release, later hanging requests are answered at once.
  cv_.wait_for(l, 20s, [this] { return released_; });
}

void DiagWorld::release() {
  std::lock_guard<std::mutex> l(mu);
  released_ = true;
  cv_.notify_all();
}

}  // namespace tervik::service::testing
