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
  auto resp = http->Get(ctx, core::ManifestURL(maker.host), {{"User-Agent", core::UserAgent()}},
                        core::kMaxManifestBody);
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
    wanted = want;
  }
  struct Done {
    Daemon* d;
    ~Done() {
      net::MutexLock lk(d->mu);
      d->installing_ = false;
    }
  } done{this};

  namespace fs = std::filesystem;
  const std::string dir = store.path("update");
  std::error_code ec;
  // A fresh folder per attempt: an old installer or "resume" marker never carries over.
  fs::remove_all(dir, ec);
  if (int e = net::MakePrivateDir(dir); e != 0) return fileError("папка обновления не создаётся:", dir, e);
  const std::string file = dir + "/" + core::kInstallerName;

  net::Error got;
  {
    net::Fd fd(net::CreatePrivateFile(file));
    if (!fd.valid()) return fileError("установщик не записывается:", file, errno);
    core::Sha256 sum;
    size_t written = 0;
    int werr = 0;
    const size_t cap = maker.installerCap;
    net::BodySink sink = [&](std::string_view piece) {
      size_t room = cap - written;
      bool more = piece.size() <= room;
      if (piece.size() > room) piece = piece.substr(0, room);
      if (int e = net::WriteAll(fd.get(), piece); e != 0) {
        werr = e;
        return false;
      }
      // Hashed as it is written, so the file is never read back.
      sum.Update(piece);
      written += piece.size();
      return more;
    };
    net::ClientOptions o;
    o.extraCAFile = http->options().extraCAFile;
    o.noReuse = true;
    net::Client fresh(o);
    net::CancelContext ctx = life.WithTimeout(timings.installer);
    net::Request req;
    req.url = m.URL;
    auto resp = fresh.Stream(ctx, req, sink);
    if (!resp.ok()) {
      got = resp.error();
    } else if (werr != 0) {
      got = fileError("установщик не записывается:", file, werr);
    } else if (resp->status != 200) {
      got = net::Error::New(fmt::format("установщик не скачался: {}", resp->status));
    } else if (int e = net::SyncFile(fd.get()); e != 0) {
      got = fileError("установщик не записывается:", file, e);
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

net::Error Daemon::scheduleUpdate(const std::string& path) {
  std::string why;
  for (const std::vector<std::string>& argv : UpdateCommands(path)) {
    ToolRun r = maker.run ? maker.run(argv) : runReal(argv);
    if (!r.error.ok()) {
      why = r.error.text();
    } else if (r.code != 0) {
      why = std::string(net::TrimSpace(r.output));
      if (why.empty()) why = fmt::format("код выхода {}", r.code);
    } else {
      continue;
    }
    return net::Error::New("обновление не запланировалось: " + core::Redact(net::TrimSpace(why)));
  }
  return {};
}

}  // namespace tervik::service
