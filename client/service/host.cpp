#include <filesystem>
#include <fstream>
#include <utility>

#include "client/core/json.h"
#include "client/net/files.h"
#include "client/net/log.h"
#include "client/net/text.h"
#include "client/service/host.h"
#include "client/service/store.h"
#include "client/sysnet/network.h"

namespace tervik::service {

namespace {
constexpr long long kRotateAbove = 2097152;  // 2 MiB; a file of exactly this size stays
}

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

void removeLeftRoutes(const HostOptions& opt) {
  auto store = openStore(opt.dataDir, opt.keyPath);
  if (!store.ok()) return;
  state st = store->State();
  // state.json stays as it is; removing routes that are already gone is harmless.
  if (!st.Routes.empty()) sysnet::System().RemoveBypass(st.Routes);
}

}  // namespace tervik::service
