// The HTTP client over libcurl. Every call takes a Context; its deadline and cancellation end a
// transfer at any point (the multi interface is woken on cancellation).
//
// Behaviour: TLS 1.2 or newer with normal verification; redirects followed up to the client's limit
// (10 by default, 0 for none), never from https to plain http; no proxy taken from the environment.
// A Client is safe for concurrent use; connections are reused between its requests unless NoReuse.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/net/context.h"
#include "client/net/error.h"

namespace tervik::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  // Overall limit of one request including the body (the client's own), zero for none.
  Duration timeout{};
  // SOCKS5 proxy "host:port" (empty: direct). Names are resolved by the proxy (socks5h).
  std::string socksProxy;
  std::string socksUser;
  std::string socksPass;
  // When set, every name lookup is sent to this one DNS server ("ip" or "ip:port") with c-ares,
  // instead of the system resolver. Ignored with a SOCKS proxy (the proxy resolves).
  std::string dnsServer;
  // Fresh connection for every request, closed afterwards (keep-alives off).
  bool noReuse = false;
  // Redirects to follow; 0 follows none.
  int maxRedirects = 10;
  // PEM file of an extra trusted CA (tests); the system's store stays trusted.
  std::string extraCAFile;
  // Time allowed to set a connection up, zero for curl's default.
  Duration connectTimeout{};
};

// Asked before something is reached; an error refuses it and ends the request with that error.
using AddressCheck = std::function<Error(const std::string&)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Given the absolute address of every redirect before it is followed.
  AddressCheck redirectCheck;
  // Given the numeric IP of every connection before it is opened (the proxy's when there is one),
  // so a name that resolves somewhere unexpected is caught where it is dialled. A request with it
  // never reuses a connection opened without it.
  AddressCheck peerCheck;
};

struct Response {
  int status = 0;
  Headers headers;  // names as the server wrote them
  std::string body;
  // True when the body was cut at the byte cap.
  bool truncated = false;
  // The header's value (first match, names compared without regard to case), "" when absent.
  std::string header(std::string_view name) const;
};

// Called with each piece of the body as it arrives; return false to stop reading (not an error).
using BodySink = std::function<bool(std::string_view)>;

class Client {
 public:
  explicit Client(ClientOptions opt = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return opt_; }

  // Sends req and reads at most maxBody bytes of the body (the rest is not read; no error).
  Result<Response> Do(const Context& ctx, const Request& req, size_t maxBody = 16 << 20) const;
  // Same, but hands the body to sink instead of keeping it (Response::body stays empty).
  Result<Response> Stream(const Context& ctx, const Request& req, const BodySink& sink) const;

  Result<Response> Get(const Context& ctx, const std::string& url, Headers headers = {},
                       size_t maxBody = 16 << 20) const;
  Result<Response> Post(const Context& ctx, const std::string& url, std::string body, Headers headers = {},
                        size_t maxBody = 16 << 20) const;

  struct Impl;

 private:
  ClientOptions opt_;
  std::unique_ptr<Impl> impl_;
};

// Resolves host to its addresses by asking only the DNS server "ip[:port]" (c-ares), under ctx.
// Gives IPv4 addresses first. Used by the client's dnsServer option and by probes that must see a
// given server's answer.
Result<std::vector<std::string>> ResolveWith(const Context& ctx, const std::string& server, const std::string& host);

}  // namespace tervik::net
