// Every outside address the client talks to, in one place. The defaults are the built-in services;
// tests point them at loopback servers (and add a test CA through the HTTP client's options).
#pragma once

#include <string>

namespace tervik::core {

struct Endpoints {
  // Connectivity check answering 204 at "/generate_204": https for the probe, plain http for Ping.
  std::string connectivityHTTPS = "https://www.gstatic.com/generate_204";
  std::string connectivityHTTP = "http://www.gstatic.com/generate_204";
  // Plain-text echo of the caller's address.
  std::string ipEcho = "https://icanhazip.com/";
  // Speed test; the byte count is appended.
  std::string speedTest = "https://speed.cloudflare.com/__down?bytes=";
  // Geolocation, answering at "/json/".
  std::string geo = "http://ip-api.com/json/?lang=ru&fields=status,country,countryCode,city,isp,query";
  // IPv4 echo used by the route check.
  std::string yandexEcho = "https://ipv4-internet.yandex.net/api/v0/ip";
  // Steam Web API (relay list).
  std::string steamAPI = "https://api.steampowered.com";
  // The DNS server inside the tunnel network.
  std::string tunnelDNS = "172.19.0.2:53";
  // The engine's resolver outside the tunnel (an IP literal: the engine's sockets are bound to the
  // physical link, so neither the system's resolver nor the tunnel's is reachable from them): for
  // the names that go direct and for the servers' own names.
  std::string directDNS = "77.88.8.8";
};

// The built-in endpoints.
inline const Endpoints& DefaultEndpoints() {
  static const Endpoints e;
  return e;
}

}  // namespace tervik::core
