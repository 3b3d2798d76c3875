#include "client/engine/core.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "client/core/json.h"
#include "client/engine/instance.h"
#include "client/engine/socket.h"
#include "client/net/text.h"

namespace tervik::engine {

using tervik::core::Json;

namespace {

// Longest start error kept: the engine's own message sits near the top, a Go stack trace below it.
constexpr size_t kStartErrorCap = 1024;

// Gives two lower-case digits per byte, high half first, so 16 bytes become 32 characters and the
// byte 0xa7 becomes "a7". Failure is thrown, not returned; StartInstance turns the exception into
// an Error.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Without a working CSPRNG the inbounds would be guessable; better no engine than that.
    throw std::runtime_error("RAND_bytes failed");
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

std::string SocksReplyText(int code) {
  switch (code) {
    case 1:
      return "общий сбой";
    case 2:
      return "запрещено правилами";
    case 3:
      return "сеть недоступна";
    case 4:
      return "узел недоступен";
    case 5:
      return "в соединении отказано";
    case 6:
      return "время ожидания истекло";
    case 7:
      return "команда не поддерживается";
    case 8:
      return "тип адреса не поддерживается";
    default:
      return fmt::format("код {}", code);
  }
}

// SOCKS5 greeting and username/password authentication (RFC 1928, RFC 1929).
Error SocksLogin(const Context& ctx, const Conn& fd, const std::string& user, const std::string& pass) {
  // Version 5, one method offered, method 2 (username and password). As nothing else is offered,
  // any other choice in the answer ends the login.
  if (Error e = SendAll(ctx, fd, std::string("\x05\x01\x02", 3)); !e.ok()) return e;
  unsigned char choice[2];
  if (Error e = RecvExact(ctx, fd, choice, 2); !e.ok()) return e;
  if (choice[0] != 5 || choice[1] != 2) return Error::New("SOCKS-вход ядра не принял вход по паролю");

  std::string auth;
  auth += '\x01';
  // Each length travels as one byte, so user and pass must stay within 255 bytes; the credentials
  // made by StartInstance have 32.
  auth += static_cast<char>(user.size());
  auth += user;
  auth += static_cast<char>(pass.size());
  auth += pass;
  if (Error e = SendAll(ctx, fd, auth); !e.ok()) return e;
  unsigned char authReply[2];
  if (Error e = RecvExact(ctx, fd, authReply, 2); !e.ok()) return e;
  // This exchange carries its own version number, 1 instead of 5; status 0 is the only success.
  if (authReply[0] != 1 || authReply[1] != 0) return Error::New("SOCKS-вход ядра отверг пароль");
  return Error();
}

// SOCKS5 CONNECT after the login.
Error SocksConnect(const Context& ctx, const Conn& fd, const std::string& user, const std::string& pass,
                   const std::string& host, uint16_t port) {
  if (Error e = SocksLogin(ctx, fd, user, pass); !e.ok()) return e;
  std::string req("\x05\x01\x00", 3);
  std::string ip = IPBytes(host);
  if (ip.size() == 4 || ip.size() == 16) {
    req += ip.size() == 4 ? '\x01' : '\x04';
    req += ip;
  } else {
    // Names go unresolved: the server at the far end resolves them, as the user's traffic would.
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  if (Error e = SendAll(ctx, fd, req); !e.ok()) return e;

  unsigned char head[4];
  if (Error e = RecvExact(ctx, fd, head, 4); !e.ok()) return e;
  if (head[0] != 5) return Error::New("SOCKS-вход ядра ответил не по протоколу");
  if (head[1] != 0) return Error::New(fmt::format("ядро не открыло соединение: {}", SocksReplyText(head[1])));
  size_t rest;
  switch (head[3]) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3: {
      unsigned char n;
      if (Error e = RecvExact(ctx, fd, &n, 1); !e.ok()) return e;
      rest = n + 2u;
      break;
    }
    default:
      return Error::New("SOCKS-вход ядра ответил не по протоколу");
  }
  unsigned char bound[258];
  return RecvExact(ctx, fd, bound, rest);
}

std::string StartErrorText(std::string out) {
  std::string s(net::TrimSpace(out));
  if (s.size() > kStartErrorCap) {
    // Cuts at the last line break within the cap, so the kept text ends with a whole line; a first
    // line longer than the cap is cut in the middle.
    size_t cut = s.rfind('\n', kStartErrorCap);
    s.resize(cut == std::string::npos || cut == 0 ? kStartErrorCap : cut);
    s = std::string(net::TrimSpace(s)) + "\n…";
  }
  // Comes last because a cut in the middle of a line can split a multi-byte character.
  return net::ValidUTF8(s);
}

}  // namespace

const Error& ErrStopped() {
  static const Error e = Error::New("ядро остановлено");
  return e;
}

const Error& ErrRefused() {
  static const Error e = Error::New("ядро отвергло настройку");
  return e;
}

// ---- addresses ----

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) { return Error::New(fmt::format("address {}: {}", hp, why)); };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != i) return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  std::string_view port = hp.substr(i + 1);
  if (host.empty()) return fail("missing host in address");
  if (host.size() > 255) return fail("host name too long");
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("invalid port");
  }
  int p = std::stoi(std::string(port));
  if (p > 65535) return fail("invalid port");
  return std::make_pair(std::string(host), static_cast<uint16_t>(p));
}

// ---- Core ----

namespace {

// A fresh login and n distinct loopback ports that are free right now.
// About n free ports found by several threads, for large n; fewer (none for small n) when a thread
// could not start or a port could not be had.
std::vector<int> FreePortsAtOnce(size_t n) {
  constexpr size_t kPerThread = 128, kMaxThreads = 4;
  const size_t threads = std::min(n / kPerThread, kMaxThreads);
  if (threads < 2) return {};
  std::vector<std::vector<int>> parts(threads);
  std::vector<std::thread> running;
  try {
    for (size_t t = 0; t < threads; ++t) {
      running.emplace_back([&part = parts[t], count = n / threads] {
        part.reserve(count);
        for (size_t i = 0; i < count; ++i) {
          auto port = FreePort();
          if (!port) return;
          part.push_back(*port);
        }
      });
    }
  } catch (const std::system_error&) {
    // Fewer threads: the caller finds the rest.
  }
  for (auto& t : running) t.join();
  std::vector<int> all;
  all.reserve(n);
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Result<core::DialKeys> NewDialKeys(size_t n) {
  core::DialKeys k;
  try {
    k.User = RandomHex(16);
    k.Pass = RandomHex(16);
  } catch (const std::runtime_error& e) {
    return Error::New(fmt::format("нет случайных чисел для входов ядра: {}", e.what()));
  }
  std::set<int> seen;
  k.Ports.reserve(n);
  // Each port costs a socket, a bind and a close; for an engine of a thousand profiles a few
  // threads find them at once. The loop below takes what they found and finds the rest.
  std::vector<int> found = FreePortsAtOnce(n);
  size_t taken = 0;
  // The kernel may hand a port out again once it is closed; a few repeats are normal.
  for (size_t misses = 0; k.Ports.size() < n;) {
    if (taken < found.size()) {
      int port = found[taken++];
      if (seen.insert(port).second) k.Ports.push_back(static_cast<uint16_t>(port));
      continue;
    }
    auto port = FreePort();
    if (!port) return port.error();
    if (!seen.insert(*port).second) {
      if (++misses > n + 100) return Error::New("не хватает свободных портов для входов ядра");
      continue;
    }
    k.Ports.push_back(static_cast<uint16_t>(*port));
  }
  return k;
}

// The inbounds to dial, by outbound tag, as a Core keeps them.
std::map<std::string, Inbound> dialsOf(const std::map<std::string, core::DialInbound>& dials,
                                       const core::DialKeys& keys) {
  std::map<std::string, Inbound> out;
  for (const auto& [outbound, d] : dials) out[outbound] = Inbound{d.Tag, d.Port, keys.User, keys.Pass};
  return out;
}

Result<std::shared_ptr<Core::Instance>> StartInstance(const Context& ctx, const std::string& config,
                                                      std::map<std::string, Inbound> inbounds,
                                                      const StartOptions& options,
                                                      Core::Started::Steps* steps = nullptr);

// The ports are only reserved by the kernel until the engine binds them: an outgoing connection
// may take one as its source port in between. The engine then fails to listen; a start is tried
// again with fresh ports, at most three times. `attempt` writes the configuration for the keys it
// is given and starts it.
template <typename Attempt>
auto WithFreshPorts(size_t inbounds, Attempt attempt) -> decltype(attempt(core::DialKeys{})) {
  for (int n = 1;; ++n) {
    auto keys = NewDialKeys(inbounds);
    if (!keys) return keys.error();
    auto r = attempt(*keys);
    if (r.ok() || n == 3 || r.error().text().find("address already in use") == std::string::npos) return r;
  }
}

}  // namespace

Result<Core::Started> Core::Start(const Context& ctx, core::BuildInput in, const StartOptions& options) {
  if (ctx.done()) return ctx.err();
  // Process rules in the forms this system's engine matches.
  in.LinuxProcs = kLinuxProcessRules;
  Started::Steps steps;
  return WithFreshPorts(core::DialCount(in), [&](const core::DialKeys& keys) -> Result<Started> {
    in.Dial = keys;
    const auto t0 = net::Clock::now();
    auto built = core::Build(in);
    steps.build += net::Clock::now() - t0;
    if (!built) return built.error();
    // The text goes to the engine as the builder wrote it.
    auto inst = StartInstance(ctx, built->JSON, dialsOf(built->Dials, keys), options, &steps);
    if (!inst) return inst.error();
    std::shared_ptr<Core> c(new Core());
    c->opt_ = options;
    c->opt_.beforeSpawn = nullptr;
    {
      tervik::net::MutexLock l(c->mu_);
      c->instance_ = std::move(*inst);
    }
    return Started{std::move(c), std::move(*built), steps};
  });
}

Result<std::shared_ptr<Core>> Core::Start(const Context& ctx, const std::string& config,
                                          const std::vector<std::string>& tags, const StartOptions& options) {
  if (ctx.done()) return ctx.err();
  Json cfg;
  try {
    cfg = Json::parse(config);
  } catch (const std::exception& e) {
    return Error::New(fmt::format("настройка ядра не читается: {}", e.what()));
  }
  if (!cfg.is_object()) return Error::New("настройка ядра не читается: не объект JSON");

  // A rule towards an outbound that does not exist sends the traffic through the engine's default
  // outbound instead, so a probe would silently measure the wrong server.
  std::set<std::string> outTags, inTags;
  if (cfg.contains("outbounds") && cfg["outbounds"].is_array()) {
    for (const auto& o : cfg["outbounds"]) {
      if (o.is_object() && o.contains("tag") && o["tag"].is_string()) outTags.insert(o["tag"].get<std::string>());
    }
  }
  if (cfg.contains("inbounds") && cfg["inbounds"].is_array()) {
    for (const auto& o : cfg["inbounds"]) {
      if (o.is_object() && o.contains("tag") && o["tag"].is_string()) inTags.insert(o["tag"].get<std::string>());
    }
  } else {
    cfg["inbounds"] = Json::array();
  }
  std::vector<std::string> wanted{""};
  for (const auto& t : tags) {
    if (std::find(wanted.begin(), wanted.end(), t) != wanted.end()) continue;
    if (!outTags.count(t)) return Error::New(fmt::format("в настройке ядра нет выхода {}", net::Quote(t)));
    wanted.push_back(t);
  }
  if (!cfg.contains("routing") || !cfg["routing"].is_object()) cfg["routing"] = Json::object();

  auto attempt = [&](const core::DialKeys& keys) -> Result<std::shared_ptr<Core>> {
    Json c = cfg;
    std::map<std::string, core::DialInbound> dials;
    Json rules = Json::array();
    for (size_t n = 0; n < wanted.size(); ++n) {
      std::string tag;
      try {
        do {
          tag = "dial-" + RandomHex(4) + "-" + std::to_string(n);
        } while (inTags.count(tag));
      } catch (const std::runtime_error& e) {
        return Error::New(fmt::format("нет случайных чисел для входов ядра: {}", e.what()));
      }
      c["inbounds"].push_back(core::DialInboundJson(tag, keys.Ports[n], keys.User, keys.Pass));
      if (!wanted[n].empty()) rules.push_back(core::DialRule(tag, wanted[n]));
      dials[wanted[n]] = core::DialInbound{tag, keys.Ports[n]};
    }
    Json& old = c["routing"]["rules"];
    if (old.is_array()) {
      for (auto& r : old) rules.push_back(std::move(r));
    }
    old = std::move(rules);
    auto inst = StartInstance(ctx, core::Dump(c), dialsOf(dials, keys), options);
    if (!inst) return inst.error();
    std::shared_ptr<Core> core(new Core());
    core->opt_ = options;
    core->opt_.beforeSpawn = nullptr;
    tervik::net::MutexLock l(core->mu_);
    core->instance_ = std::move(*inst);
    return core;
  };
  return WithFreshPorts(wanted.size(), attempt);
}

namespace {

// Logs in on the pending inbounds, and keeps in `pending` those that do not answer yet (once one
// does not, the rest wait for the next round). Ready means our engine answers: the login with this
// instance's credentials succeeds (a port someone else listens on would accept a bare connection
// too). Until the first inbound accepts a connection, which a port nobody listens on refuses at
// once, nothing more is asked; then up to eight threads ask at once, the first login on that
// connection: an engine just started answers each login late, and one after the other those waits
// add up.
void askInbounds(const Context& wait, const Core::Instance& inst, std::vector<std::string>& pending) {
  if (pending.empty()) return;
  Context firstWait = wait.WithTimeout(std::chrono::milliseconds(500));
  const Inbound& firstIn = inst.inbounds.at(pending.front());
  auto first = ConnectLoopback(firstWait, firstIn.port);
  if (!first) return;
  constexpr size_t kMaxThreads = 8;
  const size_t threads = std::clamp<size_t>(pending.size(), 1, kMaxThreads);
  std::atomic<size_t> next{1};
  std::atomic<bool> notYet{false};
  struct Left {
    net::Mutex mu;
    std::vector<std::string> tags GUARDED_BY(mu);
  } left;
  auto keep = [&](size_t i) {
    net::MutexLock l(left.mu);
    left.tags.push_back(pending[i]);
  };
  auto ask = [&] {
    for (size_t i; (i = next++) < pending.size();) {
      if (!notYet) {
        Context one = wait.WithTimeout(std::chrono::milliseconds(500));
        const Inbound& in = inst.inbounds.at(pending[i]);
        auto c = ConnectLoopback(one, in.port);
        if (c && SocksLogin(one, *c, in.user, in.pass).ok()) continue;
        notYet = true;
      }
      keep(i);
    }
  };
  std::vector<std::thread> helpers;
  try {
    while (helpers.size() + 1 < threads) helpers.emplace_back(ask);
  } catch (const std::system_error&) {
    // Fewer helpers: this thread asks the rest.
  }
  if (!SocksLogin(firstWait, *first, firstIn.user, firstIn.pass).ok()) {
    notYet = true;
    keep(0);
  }
  ask();
  for (auto& h : helpers) h.join();
  net::MutexLock l(left.mu);
  pending = std::move(left.tags);
}

// One engine process started from the configuration text as it stands, ready once every dial
// inbound answers, or stopped again.
Result<std::shared_ptr<Core::Instance>> StartInstance(const Context& ctx, const std::string& config,
                                                      std::map<std::string, Inbound> inbounds,
                                                      const StartOptions& options, Core::Started::Steps* steps) {
  auto inst = std::make_shared<Core::Instance>();
  inst->inbounds = std::move(inbounds);
  SpawnOptions how;
  how.assetDir = options.assetDir;
  how.group = options.group;
  if (options.beforeSpawn) options.beforeSpawn();
  const auto spawnAt = net::Clock::now();
  auto proc = Process::Spawn(options.launcher, config, how);
  const auto spawned = net::Clock::now();
  if (steps) steps->spawn += spawned - spawnAt;
  if (!proc) return proc.error();
  inst->proc = std::move(*proc);
  Process& p = *inst->proc;

  // Ready once every added inbound accepts; the engine's only "started" line may go to a log file.
  const bool ownLimit = options.readyTimeout > Duration::zero() && options.readyTimeout < std::chrono::hours(24);
  Context wait = ownLimit ? ctx.WithTimeout(options.readyTimeout) : ctx.WithCancel();
  std::vector<std::string> pending;
  for (const auto& [tag, in] : inst->inbounds) pending.push_back(tag);
  // Half-millisecond steps while an engine is normally coming up (tens of milliseconds; a round is
  // one refused connect then), then backing off.
  const auto started = net::Clock::now();
  Duration backoff = std::chrono::microseconds(500);
  for (;;) {
    if (p.Exited()) {
      std::string out = StartErrorText(p.Output(std::chrono::seconds(1)));
      std::string exit = p.ExitText();
      // Xray's exit code for a configuration it could not load or build.
      constexpr int kConfigRefused = 23;
      const bool refused = p.ExitCode() == kConfigRefused;
      p.Stop(options.stopTimeout);
      if (out.empty()) out = fmt::format("ядро завершилось при запуске ({})", exit);
      return refused ? Error::WrapText(out, ErrRefused()) : Error::New(out);
    }
    askInbounds(wait, *inst, pending);
    if (pending.empty()) break;
    if (wait.done()) {
      p.Stop(options.stopTimeout);
      if (ctx.done()) return ctx.err();
      return Error::New(fmt::format("ядро не открыло входы за {}", net::DurationString(options.readyTimeout)));
    }
    wait.sleep(backoff);
    if (net::Clock::now() - started > std::chrono::milliseconds(50)) {
      backoff = std::min<Duration>(backoff * 3 / 2, std::chrono::milliseconds(50));
    }
  }

  p.DropOutput();
  if (steps) steps->ready += net::Clock::now() - spawned;
  return inst;
}

}  // namespace

Core::~Core() { Close(); }

Error Core::Close() {
  std::shared_ptr<Instance> inst;
  {
    tervik::net::MutexLock l(mu_);
    inst = std::move(instance_);
    instance_.reset();
  }
  if (!inst) return Error();
  return inst->proc->Stop(opt_.stopTimeout);
}

std::shared_ptr<Core::Instance> Core::instance() const {
  tervik::net::MutexLock l(mu_);
  if (!instance_ || instance_->proc->Exited()) return nullptr;
  return instance_;
}

bool Core::Running() const { return instance() != nullptr; }

int Core::Pid() const {
  tervik::net::MutexLock l(mu_);
  return instance_ ? instance_->proc->pid() : 0;
}

// Engine state, address and tag are checked in that order before any socket is opened. When the
// SOCKS exchange fails, the early return destroys conn and so closes the socket.
Result<Conn> Core::Dial(const Context& ctx, const std::string& tag, const std::string& address) const {
  auto inst = instance();
  if (!inst) return ErrStopped();
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  auto it = inst->inbounds.find(tag);
  if (it == inst->inbounds.end()) return Error::New(fmt::format("нет входа для выхода {}", net::Quote(tag)));
  const Inbound& in = it->second;
  auto conn = ConnectLoopback(ctx, in.port);
  if (!conn) return conn.error();
  if (Error e = SocksConnect(ctx, *conn, in.user, in.pass, hp->first, hp->second); !e.ok()) return e;
  // Conn is move-only, so it has to be moved out of the Result that holds it.
  return std::move(*conn);
}

}  // namespace tervik::engine
