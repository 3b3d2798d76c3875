// Loopback sockets towards the engine's inbounds. Every wait honours the context (deadline and
// cancellation). Internal to the engine package.
#pragma once

#include <string>
#include <string_view>

#include "client/engine/core.h"

namespace tervik::engine {

// A loopback port that is free right now (the engine binds it a moment later).
Result<int> FreePort();
// A TCP connection to 127.0.0.1:port, connected under ctx.
Result<Conn> ConnectLoopback(const Context& ctx, int port);
Error SendAll(const Context& ctx, const Conn& c, std::string_view data);
// Exactly len bytes, or an error (the peer closing early is one).
Error RecvExact(const Context& ctx, const Conn& c, unsigned char* buf, size_t len);
// The address bytes of an IP literal (4 or 16), "" for anything else.
std::string IPBytes(const std::string& host);

}  // namespace tervik::engine
