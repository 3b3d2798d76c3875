#include <filesystem>

#include "client/net/files.h"
#include "client/net/log.h"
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

void removeLeftRoutes(const HostOptions& opt) {
  auto store = openStore(opt.dataDir, opt.keyPath);
  if (!store.ok()) return;
  state st = store->State();
  // state.json stays as it is; removing routes that are already gone is harmless.
  if (!st.Routes.empty()) sysnet::System().RemoveBypass(st.Routes);
}

}  // namespace tervik::service
