// Profile measurement: a latency figure for every stored profile, one run at a time. A caller who
// asks while a run is going gets that run's result instead of starting another.
#include <algorithm>
#include <future>

#include "client/core/subscription.h"
#include "client/net/task.h"
#include "client/service/daemon.h"

namespace tervik::service {

// One run, shared by the task that runs it and everyone waiting for it. The result is set only
// after pingOn has been cleared, so whoever arrives after the end starts a new run.
struct Daemon::pingRun {
  std::promise<net::Error> done;
  std::shared_future<net::Error> result = done.get_future().share();
};

net::Error Daemon::ping() {
  std::shared_ptr<pingRun> mine;
  {
    net::MutexLock lk(pingMu);
    if (pingOn) {
      mine = pingOn;
      lk.unlock();
      // Bounded by the run in progress, whose pings have their own limit.
      return mine->result.get();
    }
    mine = pingOn = std::make_shared<pingRun>();
  }
  net::Error err = net::Error::New("замер сорвался, подробности в журнале");
  net::RunSafeWith(log, "сбой в замере: {1}\n{2}", "ping",
                   [&] { err = measureForTest_ ? measureForTest_() : measure(); });
  {
    net::MutexLock lk(pingMu);
    pingOn.reset();
  }
  mine->done.set_value(err);
  return err;
}

net::Error Daemon::measure() {
  std::shared_ptr<engine::Core> running;
  core::Built cfg;
  std::vector<core::Profile> profs;
  core::Settings copy;
  {
    net::MutexLock lk(mu);
    running = run.core;
    if (running) cfg = run.built;
    profs = sec.Profiles;
    copy = settings;
  }
  if (profs.empty()) return net::Error::New("нет подписки");

  std::vector<std::string> tags;
  // Closed when the run ends, on every path; only when no tunnel runs is there one.
  std::shared_ptr<engine::Core> own;
  struct Closer {
    std::shared_ptr<engine::Core>& c;
    ~Closer() {
      if (c) (void)c->Close();
    }
  } closer{own};

  if (!running) {
    // Outbounds and loopback dial inbounds only: no adapter, so the machine's networking is untouched.
    core::BuildInput in;
    in.Profiles = std::move(profs);
    in.Settings = copy;
    auto started = engine::Core::Start(life, std::move(in), engineOptions);
    if (!started.ok()) {
      return net::Error::New("ядро для замера не запустилось: " + core::Redact(started.error().text()));
    }
    cfg = std::move(started->built);
    for (const auto& [id, tag] : cfg.Tags) tags.push_back(tag);
    own = started->core;
    running = own;
  } else {
    // The tunnel's own configuration: profiles added since its connect wait for the next one.
    for (const auto& [id, tag] : cfg.Tags) tags.push_back(tag);
  }

  std::map<std::string, net::Duration> got;
  {
    net::CancelContext ctx = life.WithTimeout(timings.pingRun);
    got = running->PingAll(ctx, tags);
  }
  const bool throughTunnel = !own;
  if (own) {
    (void)own->Close();
    own.reset();
  }

  net::MutexLock lk(mu);
  // The tunnel went down or was rebuilt during the run: its failures are the closing engine's.
  if (throughTunnel && run.core != running) return net::Error::New("туннель сменился во время замера");
  for (const auto& [id, tag] : cfg.Tags) {
    auto it = got.find(tag);
    if (it == got.end()) continue;
    if (it->second < net::Duration::zero()) {
      cache.pings[id] = -1;
      continue;
    }
    auto ms = std::chrono::duration_cast<std::chrono::nanoseconds>(it->second).count() / 1000000;
    cache.pings[id] = int(std::max<int64_t>(ms, 1));
  }
  cache.pingAt = Clock::now();
  return {};
}

}  // namespace tervik::service
