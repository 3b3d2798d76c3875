// The text a user copies for support: everything the service knows about itself, made safe to
// paste by the redaction at the end.
#include <fmt/format.h>

#include "client/core/subscription.h"
#include "client/service/daemon.h"
#include "client/service/diagtext.h"
#include "client/service/version.h"

namespace tervik::service {

namespace {

constexpr size_t kTailLines = 120;

}  // namespace

std::string Daemon::diag(const std::string& window) {
  std::string statusText = core::DumpIndented(ipc::ToJson(status()));
  core::Settings s;
  core::Session sess;
  std::vector<ipc::CheckItem> items;
  Moment at;
  {
    net::MutexLock lk(mu);
    s = settings;
    sess = session;
    items = cache.checkRes;
    at = cache.checkAt;
  }

  std::string out = fmt::format("tervik: служба {}, окно {}, {} {}\n\nСостояние:\n{}\n\nНастройки:\n{}\n\nСессия: {}\n",
                                version(), window, systemName(), winVersion(), statusText,
                                core::DumpIndented(core::ToJson(s)), core::Dump(core::ToJson(sess)));

  // Never a fresh checklist: the report shows the last one and how old it is.
  if (items.empty()) {
    out += "\nПроверка: не запускалась\n";
  } else {
    out += fmt::format("\nПроверка ({}):\n", ago(at));
    for (const ipc::CheckItem& it : items) {
      out += fmt::format("[{}] {}: {}\n", it.OK ? "ok" : "!!", it.Name, it.Result);
    }
  }

  for (const char* name : {"service.log", "engine.log", "crash.log"}) {
    out += fmt::format("\n--- {} ---\n{}", name, tail(store.path(std::string("logs/") + name), kTailLines));
  }
  return core::Redact(out);
}

}  // namespace tervik::service
