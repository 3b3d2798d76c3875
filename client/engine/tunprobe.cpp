/*
 * Decides whether the connectivity URL can be reached, in two ways that share one final GET. The
 * first resolves the host at the endpoints' DNS address, then sends the request with a client
 * pinned to that address. The second leaves names to the system and hands the caller's address
 * check to the client. Each call builds its own client, and one context runs through all its
 * steps, so time spent on the lookup is taken from the request.
 */
#include "client/engine/tunprobe.h"

#include <fmt/format.h>

#include "client/core/url.h"

namespace tervik::engine {

using tervik::net::Error;

tervik::net::Result<std::vector<std::string>> TunResolver::Lookup(const tervik::net::Context& ctx,
                                                                  const std::string& host) const {
  return tervik::net::ResolveWith(ctx, server, host);
}

tervik::net::ClientOptions TunResolver::ClientOptions() const {
  tervik::net::ClientOptions o;
  o.dnsServer = server;
  o.noReuse = true;
  return o;
}

TunResolver tunResolver(const tervik::core::Endpoints& endpoints) { return TunResolver{endpoints.tunnelDNS}; }

namespace {

Error Get204(const tervik::net::Context& ctx, tervik::net::Client& client, const tervik::net::Request& req) {
  // The body is not read: only the status counts, and a hostile body cannot hold the probe.
  auto resp = client.Stream(ctx, req, [](std::string_view) { return false; });
  // Wrapping keeps the cause: an expired context still matches ErrDeadline through Is.
  if (!resp.ok()) return Error::Wrap("HTTP", resp.error());
  if (resp->status != 204) return Error::New(fmt::format("HTTP: ответ {}", resp->status));
  return Error();
}

}  // namespace

Error probe(const tervik::net::Context& ctx, const tervik::core::Endpoints& endpoints, const std::string& extraCAFile) {
  const TunResolver resolver = tunResolver(endpoints);
  auto url = tervik::core::ParseURL(endpoints.connectivityHTTPS);
  // A URL that does not parse is reported as "HTTP", before any DNS query is sent.
  if (!url.ok()) return Error::Wrap("HTTP", url.error());
  // A failed lookup is told apart from a failed request: it points at the engine's DNS, not the path.
  auto addrs = resolver.Lookup(ctx, url->hostname());
  // The addresses found are not passed on; the client looks the name up again at the same server.
  if (!addrs.ok()) return Error::Wrap("DNS", addrs.error());

  tervik::net::ClientOptions o = resolver.ClientOptions();
  o.extraCAFile = extraCAFile;
  tervik::net::Client client(std::move(o));
  tervik::net::Request req;
  req.url = endpoints.connectivityHTTPS;
  return Get204(ctx, client, req);
}

Error probeSystem(const tervik::net::Context& ctx, const tervik::core::Endpoints& endpoints,
                  const tervik::net::AddressCheck& path, const std::string& extraCAFile) {
  tervik::net::ClientOptions o;
  o.noReuse = true;
  o.extraCAFile = extraCAFile;
  tervik::net::Client client(std::move(o));
  tervik::net::Request req;
  req.url = endpoints.connectivityHTTPS;
  // With no lookup of its own here, a name that does not resolve comes out as "HTTP: ", never
  // "DNS: ".
  req.peerCheck = path;
  return Get204(ctx, client, req);
}

}  // namespace tervik::engine
