// Loopback stand-ins for the outside services the checks ask (geolocation, the address echo, the
// Yandex echo, the connectivity check, the tunnel's DNS) and a real engine between them, for the
// checklist, route check and report tests.
//
// The engine is Debian's v2ray with two freedom outbounds: "proxy" (the engine's own routing, the
// empty tag) leaves from 127.0.0.2 and "direct" from 127.0.0.1, so the stand-ins, which answer with
// the caller's address, see two different exits as a real tunnel would show them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "client/core/endpoints.h"
#include "client/engine/core.h"
#include "client/net/testing/dns.h"
#include "client/net/testing/servers.h"

namespace tervik::service::testing {

// The name the Yandex echo is reached by; only the tunnel DNS stand-in knows it.
inline constexpr const char* kYandexHost = "yandex.tervik.test";
// Where the engine's own routing leaves from.
inline constexpr const char* kTunnelExit = "127.0.0.2";
inline constexpr const char* kDirectExit = "127.0.0.1";

struct DiagWorld {
  enum class Geo { Ok, Huge, NotJson, Hang, NoAddress, LinkInISP };
  enum class Echo { Ok, Html, Hang };

  // How the stand-ins answer; change between requests.
  std::atomic<Geo> geo{Geo::Ok};
  std::atomic<Echo> echo{Echo::Ok};
  // The Yandex echo's answer; empty: the caller's address (in double quotes, as Yandex writes it).
  std::mutex mu;
  std::string yandexAnswer;
  int connectivityStatus = 204;

  std::atomic<int> geoHits{0}, echoHits{0}, yandexHits{0}, probeHits{0};

  DiagWorld();
  ~DiagWorld();

  // The endpoints of these stand-ins.
  core::Endpoints endpoints() const;
  // Every request the stand-ins saw, DNS questions included.
  int hits() const;
  void setYandex(std::string answer);

  // A running v2ray over these stand-ins; sameExit makes both outbounds leave from 127.0.0.1.
  std::shared_ptr<engine::Core> engine(bool sameExit = false);
  // An engine whose probes go to these endpoints instead.
  std::shared_ptr<engine::Core> engine(const core::Endpoints& e, bool sameExit = false);

  // Lets every held handler answer (done by the destructor too).
  void release();

 private:
  std::condition_variable cv_;
  bool released_ = false;
  void hold();

  net::testing::HttpServer geoServer_, echoServer_, yandexServer_;
  net::testing::HttpsServer probeServer_;
  std::unique_ptr<net::testing::DnsStandIn> dns_;
};

}  // namespace tervik::service::testing
