// The proxy engine adapter: one running engine process wrapped in a Core, the connections it opens
// through a chosen outbound, and the network probes that run over those connections.
//
// The engine runs as a child process. Dialling goes through loopback SOCKS5 inbounds, one per
// outbound tag that will be dialled (plus one without a forced outbound for the empty tag), each
// with random per-instance credentials and a routing rule "that inbound -> that outbound" ahead of
// the configuration's own rules. A configuration from the builder carries them already (Start gives
// the builder fresh ports and login and hands its text to the engine as it stands); a hand-written
// one gets them added. The configuration goes over on standard input (server credentials never
// touch the disk or the command line), and the engine counts as ready once every dial inbound
// accepts a SOCKS login with its credentials (a bare accept could come from another program holding
// the port). A start whose engine could not bind a port is tried again with fresh ports, at most
// three times. The child dies with the service (PR_SET_PDEATHSIG), so a crashed service never leaves
// a tunnel behind.
//
// Thread contract: a Core is owned by whoever called Start, who calls Close exactly once when giving
// it up (Close is idempotent; the destructor closes as well). Every other method is safe to call from
// many threads at once, also while Close runs; after Close they fail with ErrStopped().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/config.h"
#include "client/core/endpoints.h"
#include "client/core/json.h"
#include "client/net/context.h"
#include "client/net/error.h"
#include "client/net/fd.h"
#include "client/net/sock.h"
#include "client/net/http.h"
#include "client/net/sync.h"

namespace tervik::engine {

using tervik::net::Context;
using tervik::net::Duration;
using tervik::net::Error;
using tervik::net::Result;

// How the engine program is started: the program path first, then its arguments. The program must
// read its JSON configuration from standard input.
//   Debian's v2ray:  {"/usr/bin/v2ray", "-config", "stdin:"}
//   Xray:            XrayLauncher(folder) = {folder + "/xray", "run", "-c", "stdin:"}
using Launcher = std::vector<std::string>;

// Xray beside the service in `folder` (it finds geoip.dat and geosite.dat next to its own binary):
// the program "xray" there, "xray.exe" on Windows.
Launcher XrayLauncher(const std::string& folder);
// Xray beside the service in exeDir first, then in the first absolute folder of PATH that holds it;
// none when neither does.
std::optional<Launcher> FindXray(const std::string& exeDir);

// "ядро остановлено": every call on a Core after Close, or once its engine has died on its own.
const Error& ErrStopped();

// Wrapped by Start's error when the engine exited with code 23, its "configuration refused": the
// same configuration will be refused again, so it is no start to retry. The error's text is the
// engine's own message.
const Error& ErrRefused();

// A probe result in PingAll for an outbound that did not answer.
inline constexpr Duration kNoAnswer = Duration(-1);

// The group id the engine runs under on Linux (its user stays root, so it keeps what it needs to
// create its adapter and read other programs' /proc entries); the DNS guard lets sockets of this
// group through (sysnet::kEngineGroup is the same number).
inline constexpr uint32_t kEngineGroup = 0x74766;

// The folders the engine looks in for geoip.dat and geosite.dat, in its order, given the asset
// folder it is started with: on Linux that folder, then /usr/local/share/xray, /usr/share/xray and
// /opt/share/xray; on Windows that folder alone.
std::vector<std::string> AssetFolders(const std::string& assetDir);
// Whether both geo files are where the engine started with assetDir will find them; the error
// names the missing file and the folders looked in.
Error CheckGeoFiles(const std::string& assetDir);

struct StartOptions {
  Launcher launcher;
  // Where the probes go; tests point these at loopback servers.
  tervik::core::Endpoints endpoints = tervik::core::DefaultEndpoints();
  // PEM file of an extra trusted CA for the probes' HTTPS (tests); empty for the system store only.
  std::string extraCAFile;
  // Longest wait for the inbounds to accept, on top of the caller's context (whichever ends first);
  // zero (or a day and more) leaves the limit to the context alone.
  Duration readyTimeout = std::chrono::seconds(20);
  // How long Close waits after SIGTERM before it kills the engine.
  Duration stopTimeout = std::chrono::seconds(5);
  // The engine's asset folder (where it reads geoip.dat and geosite.dat first), handed to it as
  // XRAY_LOCATION_ASSET; empty leaves the engine's default, its own program's folder.
  std::string assetDir;
  // Linux: the group the engine runs under (0 keeps the service's). Ignored on Windows.
  uint32_t group = kEngineGroup;
  // Run (and waited for) right before each engine process is started, once its configuration is
  // written: work the caller does beside the start that must be done before an engine runs.
  // Empty for none; a started Core keeps no copy.
  std::function<void()> beforeSpawn;
};

// A stream connection carried by the engine: a connected, non-blocking socket (use WriteAll and Read,
// or poll the descriptor yourself). Move-only; closes on destruction.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  // Gives the descriptor up to the caller (who then closes it).
  int release() { return fd_.release(); }
  void close() { fd_.reset(); }

  // Writes all of data, or fails; honours ctx (deadline and cancellation).
  Error WriteAll(const Context& ctx, std::string_view data) const;
  // Reads what is there (at most max bytes), waiting for at least one byte; "" at end of stream.
  Result<std::string> Read(const Context& ctx, size_t max = 65536) const;

 private:
  net::Socket fd_;
};

// Where an address is, as the geolocation service reports it.
struct Place {
  std::string IP;       // "ip"
  std::string Country;  // "country"
  std::string CC;       // "cc"
  std::string City;     // "city"
  std::string ISP;      // "isp"

  // Display text: the Russian country name (from the built-in table by code, else the service's
  // name), ", ", the city; the city alone when there is no name; the name alone when the city is
  // empty or the same as the name.
  std::string Text() const;
  friend bool operator==(const Place&, const Place&) = default;
};

class Core {
 public:
  struct Started;

  // Builds the configuration of `in` with fresh dial inbounds (its Dial is replaced) for the empty
  // tag, "direct" and every profile tag, and starts the engine with that text as it stands. Returns
  // the running Core with the configuration it runs, or the builder's error unchanged, or a start
  // error as below.
  static Result<Started> Start(const Context& ctx, tervik::core::BuildInput in, const StartOptions& options);

  // Starts the engine from a hand-written JSON configuration `config` (an object with "inbounds",
  // "outbounds", "routing"), adding dial inbounds so that every tag in `tags` (and always the empty
  // tag) can be dialled; every tag must name an outbound of the configuration. Returns the
  // running Core, or the error: the engine's own output when it exits before it is ready, the
  // context's error or "ядро не открыло входы за %s" when it never becomes ready (the engine is
  // then stopped). ctx bounds the whole start; a Core may be started from any thread.
  static Result<std::shared_ptr<Core>> Start(const Context& ctx, const std::string& config,
                                             const std::vector<std::string>& tags, const StartOptions& options);

  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Stops the engine: SIGTERM, a wait of at most stopTimeout, then SIGKILL; the process is always
  // reaped. Returns the stop error, if any (an engine that had to be killed, or that died on its own
  // with a failure status); a second call returns no error.
  Error Close();
  // False once Close ran or the engine process has gone.
  bool Running() const;
  // The engine's process id (0 after Close); for tests and diagnostics.
  int Pid() const;

  // Opens a TCP connection to address ("host:port"; IPv6 in brackets) through the outbound `tag`
  // ("" for the engine's own routing). The host goes to the engine unresolved unless it is an IP
  // literal. A malformed address or a port that is not a decimal number fails before anything is
  // dialled; a tag that Start was not given fails with "нет входа для выхода %q".
  Result<Conn> Dial(const Context& ctx, const std::string& tag, const std::string& address) const;

  // An HTTP client whose every connection is opened through the outbound `tag` (the engine resolves
  // names; no proxy from the environment, no local lookup): TLS 1.2 or newer, verified; keep-alives
  // off; `timeout` as the overall limit of each request.
  Result<std::unique_ptr<tervik::net::Client>> Client(const std::string& tag, Duration timeout) const;

  // Latency of an outbound: a warm-up and three timed GETs of the plain-HTTP connectivity check; the
  // middle of the sorted successes. Errors: the warm-up's, "ответ %d", "нет ответа после прогрева".
  Result<Duration> Ping(const Context& ctx, const std::string& tag) const;
  // Ping of every tag, at most 4 at a time; kNoAnswer for a failed ping and for tags still waiting
  // when ctx ends. One entry per distinct tag.
  std::map<std::string, Duration> PingAll(const Context& ctx, const std::vector<std::string>& tags) const;
  // The public address seen through the outbound, as the echo service writes it (the first line with
  // its line feed; callers trim).
  Result<std::string> ExitIP(const Context& ctx, const std::string& tag) const;
  // Download speed through the outbound in MiB/s; "пришло %d из %d байт" for a short body. A byte
  // count below 1 is refused ("неверный объём загрузки: %d байт") instead of timing an empty body.
  Result<double> Download(const Context& ctx, const std::string& tag, int64_t bytes) const;
  // Where the outbound's traffic comes out.
  Result<Place> Geo(const Context& ctx, const std::string& tag) const;

  const StartOptions& options() const { return opt_; }

  struct Instance;  // implementation detail

 private:
  Core() = default;
  std::shared_ptr<Instance> instance() const EXCLUDES(mu_);
  Result<std::unique_ptr<tervik::net::Client>> bound(const std::string& tag, Duration timeout) const;

  StartOptions opt_;
  mutable tervik::net::Mutex mu_;
  std::shared_ptr<Instance> instance_ GUARDED_BY(mu_);  // null once closed
};

struct Core::Started {
  std::shared_ptr<Core> core;
  tervik::core::Built built;  // the configuration the engine runs
  // Where the start's time went, summed over its attempts: writing the configuration, starting the
  // process, and waiting until every inbound answered.
  struct Steps {
    Duration build{}, spawn{}, ready{};
  } steps;
};

// JSON form {"ip","country","cc","city","isp"}, every key always written. Reading ignores unknown
// keys and keeps a field whose value is not text as it was.
void to_json(tervik::core::Json& j, const Place& p);
void from_json(const tervik::core::Json& j, Place& p);

// The Russian display name for an upper-case two-letter code, "" when the table has none.
std::string CountryName(std::string_view cc);

// Looks up where `client` reaches the internet from, at the geolocation endpoint `url`.
Result<Place> GeoWith(const Context& ctx, const tervik::net::Client& client,
                      const std::string& url = tervik::core::DefaultEndpoints().geo);
// Decodes a geolocation answer; "сервис адресов не ответил" unless status is "success" with a query
// (a literal null included). Bad UTF-8 in a text is read as U+FFFD.
Result<Place> ParseGeo(std::string_view body);

// The first line (with its line feed) of a short text answer at url, at most 256 bytes.
Result<std::string> getText(const Context& ctx, const tervik::net::Client& client, const std::string& url);

// Splits "host:port" the way the dialler does; the port must be a decimal number 0-65535.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);

}  // namespace tervik::engine
