#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "client/core/json.h"
#include "client/net/fd.h"
#include "client/net/log.h"
#include "client/net/text.h"
#include "client/service/host.h"
#include "client/service/store.h"
#include "client/sysnet/network.h"

namespace tervik::service {

namespace {
constexpr long long kRotateAbove = 2097152;  // 2 MiB; a file of exactly this size stays
}

std::string programDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return p.parent_path().string();
  return std::filesystem::current_path(ec).string();
}

void rotateLogs(const std::string& logsDir) {
  for (const char* name : {"service.log", "engine.log"}) {
    std::string p = logsDir + "/" + name;
    struct stat st {};
    // lstat: a link in the log's place is judged by itself, never by what it points at.
    if (::lstat(p.c_str(), &st) != 0 || st.st_size <= kRotateAbove) continue;
    (void)std::rename(p.c_str(), (p + ".1").c_str());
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
  net::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!f.valid()) return net::Error::New("адреса: не открыть " + net::Quote(path));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return net::Error::New("адреса: " + net::Quote(path) + " не обычный файл");
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return net::Error::New("адреса: не прочитать " + net::Quote(path));
    if (n == 0) break;
    text.append(buf, size_t(n));
    if (text.size() > kMaxEndpointsFile) {
      return net::Error::New("адреса: " + net::Quote(path) + " больше " + std::to_string(kMaxEndpointsFile) + " байт");
    }
  }
  return parseEndpoints(text);
}

void removeLeftRoutes(const HostOptions& opt) {
  auto store = openStore(opt.dataDir, opt.keyPath);
  if (!store.ok()) return;
  state st = store->State();
  // state.json stays as it is; removing routes that are already gone is harmless.
  if (!st.Routes.empty()) sysnet::System().RemoveBypass(st.Routes);
}

}  // namespace tervik::service
