// Updates: the signed manifest from the maker's server, the installer download with its sum, and
// the hand-off to the system's scheduler (update_command.h), which outlives the service it replaces.
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "client/core/subscription.h"
#include "client/net/fd.h"
#include "client/net/files.h"
#include "client/net/text.h"
#include "client/service/commands.h"
#include "client/service/daemon.h"
#include "client/service/download.h"
#include "client/service/update_command.h"
#include "client/service/version.h"

namespace tervik::service {

namespace {

net::Error fileError(const std::string& what, const std::string& path, int err) {
  return net::Error::New(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

ToolRun runReal(const std::vector<std::string>& argv) {
  Ran r = RealSystem().run(argv, true);
  ToolRun t;
  t.error = r.error;
  t.code = r.code;
  t.output = r.out + r.err;
  return t;
}

}  // namespace

net::Error Daemon::checkUpdate(bool automatic) {
  auto key = core::DecodeUpdateKey(maker.updateKey);
  if (!key.ok()) return key.error();

  net::CancelContext ctx = life.WithTimeout(timings.manifest);
  auto resp =
      http->Get(ctx, core::ManifestURL(maker.host), {{"User-Agent", core::UserAgent()}}, core::kMaxManifestBody);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return net::Error::New(fmt::format("сервер обновлений ответил {}", resp->status));
  auto m = core::ParseManifest(resp->body);
  if (!m.ok()) return m.error();
  // A manifest that fails here leaves an earlier offer as it was.
  if (net::Error e = m->Verify(*key, maker.host); !e.ok()) return e;

  if (!core::Newer(m->Version, version())) {
    net::MutexLock lk(mu);
    update.reset();
    return {};
  }
  bool autoUpdate;
  {
    net::MutexLock lk(mu);
    update = *m;
    autoUpdate = settings.AutoUpdate;
  }
  log.Printf("есть обновление {}", m->Version);
  if (automatic && autoUpdate) return applyUpdate();
  return {};
}

net::Error Daemon::applyUpdate() {
  core::Manifest m;
  bool wanted;
  {
    net::MutexLock lk(mu);
    if (!update) return net::Error::New("обновлений нет");
    // Both would work in the same folder: the user's ask and the daily automatic one never overlap.
    if (installing_) return net::Error::New("обновление уже ставится");
    installing_ = true;
    m = *update;
    wanted = retry.want;
  }
  struct Done {
    Daemon* d;
    ~Done() {
      net::MutexLock lk(d->mu);
      d->installing_ = false;
    }
  } done{this};

  // An installation scheduled by an earlier attempt may still be reading the installer in the
  // folder; recreating the folder now would pull the file from under it.
  if (updateUnitRuns()) return net::Error::New("обновление уже ставится");

  namespace fs = std::filesystem;
  const std::string dir = store.path("update");
  std::error_code ec;
  // A fresh folder per attempt: an old installer or "resume" marker never carries over.
  fs::remove_all(dir, ec);
  if (int e = net::MakePrivateDir(dir); e != 0) return fileError("папка обновления не создаётся:", dir, e);
  const std::string file = dir + "/" + core::kInstallerName;

  net::Error got;
  {
    net::ClientOptions o;
    o.extraCAFile = http->options().extraCAFile;
    o.noReuse = true;
    net::Client fresh(o);
    net::CancelContext ctx = life.WithTimeout(timings.installer);
    core::Sha256 sum;
    // Flushed before a scheduler is asked to install it.
    // A redirect must lead to the maker's installers too, not just the first address.
    auto underMaker = [host = maker.host](const std::string& to) { return core::InstallerAddressAllowed(to, host); };
    auto res = DownloadToFile(fresh, ctx, m.URL, file, maker.installerCap, &sum, true, underMaker);
    if (!res.ok()) {
      got = res.error();
    } else if (res->status != 200) {
      got = net::Error::New(fmt::format("установщик не скачался: {}", res->status));
    } else {
      auto digest = sum.HexDigest();
      if (!digest.ok()) {
        got = digest.error();
      } else if (!core::SumMatches(*digest, m.SHA256)) {
        got = net::Error::New("установщик повреждён: не та сумма");
      }
    }
  }
  if (!got.ok()) {
    // Nothing half-downloaded or corrupted stays to be mistaken for an installer.
    std::filesystem::remove(file, ec);
    return got;
  }

  log.Printf("ставлю обновление {}", m.Version);
  if (wanted) {
    // Tells the next start to bring the tunnel back up; without it the user just reconnects.
    std::string marker = dir + "/resume";
    net::Fd f(net::CreatePrivateFile(marker));
  }
  net::Error e = scheduleUpdate(file);
  tell("update", e.ok() ? "" : e.text());
  return e;
}

bool Daemon::updateUnitRuns() {
  std::vector<std::string> argv = UpdateRunningQuery();
  if (argv.empty()) return false;
  ToolRun r = runTool(argv);
  // Only a clear "running" counts: without the scheduler there is nothing to wait for.
  return r.error.ok() && r.code == 0;
}

ToolRun Daemon::runTool(const std::vector<std::string>& argv) { return maker.run ? maker.run(argv) : runReal(argv); }

net::Error Daemon::scheduleUpdate(const std::string& path) {
  return ScheduleInstaller(path, [this](const std::vector<std::string>& argv) { return runTool(argv); });
}

}  // namespace tervik::service
