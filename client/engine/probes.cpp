// Network probes through one outbound of the engine. Every probe builds its own client with
// keep-alives off, so a timed request always includes the connection set-up through the server.
#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "client/engine/core.h"
#include "client/engine/instance.h"
#include "client/net/task.h"
#include "client/net/text.h"

namespace tervik::engine {

namespace {

constexpr Duration kPingTimeout = std::chrono::seconds(8);
constexpr Duration kExitIPTimeout = std::chrono::seconds(15);
constexpr Duration kDownloadTimeout = std::chrono::seconds(60);
constexpr Duration kGeoTimeout = std::chrono::seconds(10);
// An upper bound: PingAll starts fewer workers when there are fewer distinct tags.
constexpr int kPingSlots = 4;
// Odd, so that when every timed try succeeds the median is one measured value with as many on each
// side.
constexpr int kTimedPings = 3;
constexpr size_t kTextCap = 256;

// One GET of the connectivity check; its duration from just before sending to the end of the body.
Result<Duration> PingOnce(const Context& ctx, const net::Client& client, const std::string& url) {
  net::Request req;
  req.url = url;
  auto start = net::Clock::now();
  // The body is discarded, but the callback returns true so that reading goes on to its end and
  // counts in the duration.
  auto resp = client.Stream(ctx, req, [](std::string_view) { return true; });
  auto took = net::Clock::now() - start;
  if (!resp) return resp.error();
  // Any status but 204 is an error, so a 200 page served by a login portal on the way does not
  // pass for a quick answer.
  if (resp->status != 204) return Error::New(fmt::format("ответ {}", resp->status));
  return took;
}

}  // namespace

// Looks up the inbound kept for this outbound tag and points a new client at its local SOCKS port
// with that inbound's own credentials. An unknown tag is an error; there is no fallback to a
// direct connection.
Result<std::unique_ptr<net::Client>> Core::bound(const std::string& tag, Duration timeout) const {
  auto inst = instance();
  if (!inst) return ErrStopped();
  auto it = inst->inbounds.find(tag);
  if (it == inst->inbounds.end()) return Error::New(fmt::format("нет входа для выхода {}", net::Quote(tag)));
  net::ClientOptions o;
  o.timeout = timeout;
  o.connectTimeout = timeout;
  o.socksProxy = fmt::format("127.0.0.1:{}", it->second.port);
  o.socksUser = it->second.user;
  o.socksPass = it->second.pass;
  o.noReuse = true;
  o.extraCAFile = opt_.extraCAFile;
  return std::make_unique<net::Client>(std::move(o));
}

Result<std::unique_ptr<net::Client>> Core::Client(const std::string& tag, Duration timeout) const {
  return bound(tag, timeout);
}

Result<Duration> Core::Ping(const Context& ctx, const std::string& tag) const {
  auto client = bound(tag, kPingTimeout);
  if (!client) return client.error();
  const std::string& url = opt_.endpoints.connectivityHTTP;
  // The warm-up's duration is thrown away. If it fails, Ping ends here without spending time on
  // the timed tries.
  auto warm = PingOnce(ctx, **client, url);
  if (!warm) return warm.error();
  std::vector<Duration> ok;
  for (int i = 0; i < kTimedPings; ++i) {
    auto d = PingOnce(ctx, **client, url);
    // A failed timed try is dropped, so one success out of three is enough for a result.
    if (d) ok.push_back(*d);
  }
  if (ok.empty()) return Error::New("нет ответа после прогрева");
  std::sort(ok.begin(), ok.end());
  // The median, so one slow try does not spoil the result: 80, 95 and 240 ms give 95. With two
  // successes index 1 is the slower one, with one it is index 0.
  return ok[ok.size() / 2];
}

std::map<std::string, Duration> Core::PingAll(const Context& ctx, const std::vector<std::string>& tags) const {
  std::vector<std::string> distinct;
  for (const auto& t : tags) {
    if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
  }
  std::map<std::string, Duration> out;
  if (distinct.empty()) return out;
  net::Mutex mu;  // guards out
  std::atomic<size_t> next{0};
  // Four workers taking tags in order behave as four slots: a tag waits until a worker is free, and
  // one still waiting when the context ends gets no ping at all.
  auto work = [&] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= distinct.size()) return;
      Duration d = kNoAnswer;
      if (!ctx.done()) {
        auto r = Ping(ctx, distinct[i]);
        if (r) d = *r;
      }
      net::MutexLock l(mu);
      out[distinct[i]] = d;
    }
  };
  std::vector<std::thread> workers;
  size_t n = std::min<size_t>(kPingSlots, distinct.size());
  for (size_t i = 0; i < n; ++i) workers.push_back(net::Start("ping", work));
  for (auto& w : workers) w.join();
  return out;
}

Result<std::string> getText(const Context& ctx, const net::Client& client, const std::string& url) {
  // Reading stops at the first line feed: an echo may keep the connection open after its line.
  std::string text;
  net::Request req;
  req.url = url;
  auto resp = client.Stream(ctx, req, [&text](std::string_view piece) {
    // Trimmed before the search, so text never exceeds the cap and the subtraction cannot wrap:
    // with 200 bytes held, a piece of 100 is cut to 56.
    piece = piece.substr(0, kTextCap - text.size());
    size_t lf = piece.find('\n');
    if (lf != std::string_view::npos) {
      // The line feed itself is kept in the result.
      text.append(piece.substr(0, lf + 1));
      return false;
    }
    text.append(piece);
    return text.size() < kTextCap;
  });
  if (!resp) return resp.error();
  return text;
}

Result<std::string> Core::ExitIP(const Context& ctx, const std::string& tag) const {
  auto client = bound(tag, kExitIPTimeout);
  if (!client) return client.error();
  return getText(ctx, **client, opt_.endpoints.ipEcho);
}

Result<double> Core::Download(const Context& ctx, const std::string& tag, int64_t bytes) const {
  auto client = bound(tag, kDownloadTimeout);
  if (!client) return client.error();
  if (bytes <= 0) return Error::New(fmt::format("неверный объём загрузки: {} байт", bytes));
  net::Request req;
  req.url = opt_.endpoints.speedTest + std::to_string(bytes);
  int64_t got = 0;
  auto start = net::Clock::now();
  auto resp = (*client)->Stream(ctx, req, [&got](std::string_view piece) {
    got += static_cast<int64_t>(piece.size());
    return true;
  });
  auto took = net::Clock::now() - start;
  if (!resp) return resp.error();
  // A body of another length, such as a cut transfer, gives an error instead of a speed.
  if (got != bytes) return Error::New(fmt::format("пришло {} из {} байт", got, bytes));
  // At least one clock tick, so the division below never has a zero divisor.
  double secs = std::chrono::duration<double>(std::max<Duration>(took, Duration(1))).count();
  // Mebibytes per second: 10485760 bytes in 2 s give 5.0.
  return static_cast<double>(bytes) / 1048576.0 / secs;
}

Result<Place> Core::Geo(const Context& ctx, const std::string& tag) const {
  auto client = bound(tag, kGeoTimeout);
  if (!client) return client.error();
  return GeoWith(ctx, **client, opt_.endpoints.geo);
}

}  // namespace tervik::engine
