// The tunnel's own check: is the internet there for ordinary programs on this machine, over the
// machine's routes (which lead into the tunnel while it is up)? Unlike the probes of Core these do
// not dial through the engine's outbounds, so they see what a browser would see, adapter and DNS
// included.
//
// Thread contract: free functions, safe from any thread; nothing is shared between calls. Every
// socket is opened by the calling thread, so a caller inside a network namespace probes that
// namespace's network.
#pragma once

#include <string>
#include <vector>

#include "client/core/endpoints.h"
#include "client/net/context.h"
#include "client/net/error.h"
#include "client/net/http.h"

namespace tervik::engine {

// Name lookups pinned to the DNS address inside the tunnel network: every query goes over UDP to
// `server` (the endpoints' tunnelDNS, "172.19.0.2:53" by default), whatever server the system's
// resolver would have asked; the caller's context bounds each lookup.
struct TunResolver {
  std::string server;

  tervik::net::Result<std::vector<std::string>> Lookup(const tervik::net::Context& ctx, const std::string& host) const;
  // Client options whose every lookup goes through this resolver; no proxy, keep-alives off, no
  // time limit of their own (the caller's context bounds a request).
  tervik::net::ClientOptions ClientOptions() const;
};

TunResolver tunResolver(const tervik::core::Endpoints& endpoints);

// One check of the tunnel: the probe host (the host of endpoints.connectivityHTTPS) looked up
// through tunResolver, then a GET of that URL over HTTPS with a client using the same resolver.
// Success only on status 204. Errors: "DNS: " + the lookup's error, "HTTP: " + the client's error,
// "HTTP: ответ %d" for any other status. No limit of its own: ctx bounds the whole.
// extraCAFile: a PEM file of an extra trusted CA (tests); empty for the system store only.
tervik::net::Error probe(const tervik::net::Context& ctx, const tervik::core::Endpoints& endpoints,
                         const std::string& extraCAFile = "");

// The same check as any program makes it: the probe host through the system's resolver, then the
// GET over an ordinary socket and the machine's routes. `path` is asked about every address before
// it is dialled, and refuses one that does not lead into the tunnel. Errors: "HTTP: " + the
// client's or path's error, "HTTP: ответ %d" for any other status than 204.
tervik::net::Error probeSystem(const tervik::net::Context& ctx, const tervik::core::Endpoints& endpoints,
                               const tervik::net::AddressCheck& path, const std::string& extraCAFile = "");

}  // namespace tervik::engine
