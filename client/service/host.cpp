#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <utility>

#include "client/core/json.h"
#include "client/engine/core.h"
#include "client/net/files.h"
#include "client/net/log.h"
#include "client/net/text.h"
#include "client/service/daemon.h"
#include "client/service/host.h"
#include "client/service/store.h"
#include "client/service/version.h"
#include "client/sysnet/network.h"

namespace tervik::service {

namespace {
constexpr long long kRotateAbove = 2097152;  // 2 MiB; a file of exactly this size stays

// The stop-limit tests' stand-in for a step of the stop that never finishes.
[[noreturn]] void hangForever() {
  std::promise<void> never;
  never.get_future().wait();
  std::abort();
}
}  // namespace

void rotateLogs(const std::string& logsDir) {
  for (const char* name : {"service.log", "engine.log"}) {
    std::string p = logsDir + "/" + name;
    std::error_code ec;
    // A link in the log's place is judged by itself, never by what it points at: it is no regular
    // file, and only regular files are rotated.
    auto st = std::filesystem::symlink_status(p, ec);
    if (ec || !std::filesystem::is_regular_file(st)) continue;
    auto size = std::filesystem::file_size(p, ec);
    if (ec || size <= uint64_t(kRotateAbove)) continue;
    (void)net::RenameReplacing(p, p + ".1");
  }
}

void openLog(const std::string& logsDir) {
  rotateLogs(logsDir);
  if (!net::Log().Open(logsDir + "/service.log").ok()) net::Log().UseStderr();
  // The same bound while running: any local account can add lines ("disconnect" logs one each).
  net::Log().RotateAbove(uint64_t(kRotateAbove));
}

net::Result<core::Endpoints> parseEndpoints(std::string_view text) {
  static const std::pair<const char*, std::string core::Endpoints::*> fields[] = {
      {"connectivityHTTPS", &core::Endpoints::connectivityHTTPS},
      {"connectivityHTTP", &core::Endpoints::connectivityHTTP},
      {"ipEcho", &core::Endpoints::ipEcho},
      {"speedTest", &core::Endpoints::speedTest},
      {"geo", &core::Endpoints::geo},
      {"yandexEcho", &core::Endpoints::yandexEcho},
      {"steamAPI", &core::Endpoints::steamAPI},
      {"tunnelDNS", &core::Endpoints::tunnelDNS},
  };
  auto j = core::ParseBounded(text);
  if (!j.ok()) return net::Error::New("адреса: " + j.error().text());
  if (!j->is_object()) return net::Error::New("адреса: нужен объект JSON");
  core::Endpoints e = core::DefaultEndpoints();
  for (const auto& [key, value] : j->items()) {
    std::string core::Endpoints::*field = nullptr;
    for (const auto& [name, member] : fields) {
      if (key == name) field = member;
    }
    if (!field) return net::Error::New("адреса: неизвестное поле " + net::Quote(key));
    if (!value.is_string() || value.get<std::string>().empty()) {
      return net::Error::New("адреса: поле " + net::Quote(key) + " должно быть непустым текстом");
    }
    e.*field = value.get<std::string>();
  }
  return e;
}

net::Result<core::Endpoints> readEndpoints(const std::string& path) {
  std::error_code ec;
  // A pipe or a device in the file's place would hang or never end the read.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return net::Error::New("адреса: " + net::Quote(path) + " не обычный файл");
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) return net::Error::New("адреса: не открыть " + net::Quote(path));
  std::string text(kMaxEndpointsFile + 1, '\0');
  f.read(text.data(), std::streamsize(text.size()));
  if (f.bad()) return net::Error::New("адреса: не прочитать " + net::Quote(path));
  text.resize(size_t(f.gcount()));
  if (text.size() > kMaxEndpointsFile) {
    return net::Error::New("адреса: " + net::Quote(path) + " больше " + std::to_string(kMaxEndpointsFile) + " байт");
  }
  return parseEndpoints(text);
}

void removeLeftovers(const HostOptions& opt) {
  // Without a readable data directory the guard still goes: DNS blocked for good is the worse fault.
  (void)sysnet::RemoveDNSGuard();
  auto store = openStore(opt.dataDir, opt.keyPath);
  if (!store.ok()) return;
  state st = store->State();
  // state.json stays as it is; removing routes that are already gone is harmless.
  if (!st.Routes.empty()) sysnet::System().RemoveBypass(st.Routes);
  if (!st.Tunnel.empty()) sysnet::System().RemoveTunnelRoutes(st.Tunnel);
}

std::string terminateLine() {
  std::string what = "неизвестное исключение";
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {}
  }
  return net::LogPrefix() + "аварийное завершение: " + what + "\n";
}

net::Result<std::unique_ptr<ServiceBody>> ServiceBody::Start(const HostOptions& opt) {
  core::Endpoints endpoints = core::DefaultEndpoints();
  if (!opt.endpointsFile.empty()) {
    auto e = readEndpoints(opt.endpointsFile);
    if (!e.ok()) return e.error();
    endpoints = *e;
  }
  if (!opt.extraCAFile.empty()) {
    std::ifstream ca(opt.extraCAFile, std::ios::binary);
    if (!ca) return net::Error::New("нет файла CA " + net::Quote(opt.extraCAFile));
  }

  auto store = openStore(opt.dataDir, opt.keyPath);
  if (!store.ok()) return store.error();
  std::string logs = store->path("logs");
  openLog(logs);
  openCrashLog(logs);
  net::Logger& log = net::Log();
  log.Printf("служба {} стартует", version());

  Deps deps;
  deps.store = *store;
  deps.timings = opt.timings;
  deps.exeDir = programDir();
  deps.endpoints = endpoints;
  deps.engine.endpoints = endpoints;
  // One CA for every HTTPS client: subscription, probes, checks, the maker host.
  deps.extraCAFile = opt.extraCAFile;
  deps.engine.extraCAFile = opt.extraCAFile;
  if (!opt.makerHost.empty()) deps.maker.host = opt.makerHost;
  deps.localSubscriptions = opt.localSubscriptions;
  if (!opt.engine.empty()) {
    deps.engine.launcher = opt.engine;
  } else if (auto xray = engine::FindXray(deps.exeDir)) {
    // Without xray a connect says where it was looked for.
    deps.engine.launcher = *xray;
  }
  std::unique_ptr<ServiceBody> b(new ServiceBody());
  b->opt_ = opt;
  b->d_ = std::make_shared<Daemon>(std::move(deps));
  // Decoding the stored subscription leaves a large freed heap behind.
  releaseFreedMemory();

  auto listener = ipc::Listen(opt.socketPath);
  if (!listener.ok()) {
    log.Printf("pipe: {}", listener.error().text());
    return listener.error();
  }
  b->listener_ = *listener;

  auto served = std::make_shared<std::promise<void>>();
  b->serverDone_ = served->get_future();
  ipc::ServeOptions serving;
  serving.allowProcess = opt.allowProcess;
  b->server_ = std::thread([l = b->listener_, d = b->d_, served, stall = opt.stallStop, serving] {
    net::Error e = ipc::Serve(
        *l, [d](const ipc::Request& r) { return d->Handle(r); }, net::Context(), serving);
    if (!e.ok()) net::Log().Printf("pipe: {}", e.text());
    if (stall == StallStop::requests) hangForever();
    served->set_value();
  });

  auto finished = std::make_shared<std::promise<void>>();
  b->loopDone_ = finished->get_future();
  b->loop_ = std::thread([d = b->d_, ctx = net::Context(b->ctx_), finished, stall = opt.stallStop] {
    d->Run(ctx);
    if (stall == StallStop::loop) hangForever();
    finished->set_value();
  });
  return b;
}

bool ServiceBody::Stop() {
  if (stopCalled_) return stopped_;
  stopCalled_ = true;
  net::Logger& log = net::Log();
  if (listener_) listener_->Close();
  ctx_.cancel();
  const auto deadline = std::chrono::steady_clock::now() + opt_.timings.stop;
  const bool loopInTime = loopDone_.wait_until(deadline) == std::future_status::ready;
  const bool serverInTime = serverDone_.wait_until(deadline) == std::future_status::ready;
  const bool inTime = loopInTime && serverInTime;
  if (!inTime) {
    log.Print("служба не успела остановиться вовремя");
    std::string left;
    if (!loopInTime) left = "цикл службы (снятие туннеля)";
    if (!serverInTime) left += std::string(left.empty() ? "" : ", ") + kRequestsWord;
    log.Printf("за {} не завершено: {}", net::DurationString(opt_.timings.stop), left);
  }
  log.Print("служба остановлена");
  if (!inTime) return false;
  loop_.join();
  server_.join();
  stopped_ = true;
  return true;
}

ServiceBody::~ServiceBody() {
  // A body that was never stopped is stopped now; one whose stop ran out keeps its threads, and the
  // process is about to end.
  if (!stopCalled_ && loop_.joinable()) (void)Stop();
  if (loop_.joinable()) loop_.detach();
  if (server_.joinable()) server_.detach();
}

}  // namespace tervik::service
