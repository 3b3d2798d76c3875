// The health watch: one connectivity check through the tunnel every while "on", its verdict
// (forgive, rebuild, give up), the latency of the profile in use, and the exit address.
#include <algorithm>

#include "client/core/subscription.h"
#include "client/engine/tunprobe.h"
#include "client/net/text.h"
#include "client/service/daemon.h"

namespace tervik::service {

namespace {

int wholeMillis(net::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return int(std::max<int64_t>(ms, 1));
}

}  // namespace

void Daemon::health() {
  std::shared_ptr<engine::Core> probed;
  {
    net::MutexLock lk(mu);
    probed = run.core;
  }
  if (!probed) return;

  net::Error err;
  {
    net::CancelContext ctx = life.WithTimeout(timings.healthProbe);
    err = engine::probe(ctx, endpoints, engineOptions.extraCAFile);
  }
  // The service is stopping: the check says nothing about the tunnel.
  if (life.done()) return;

  core::Action verdict;
  std::string target, id;
  bool autoPick;
  {
    net::MutexLock lk(mu);
    // A disconnect or a connect while the probe was out: this verdict is about no tunnel that runs.
    if (run.core != probed) return;
    verdict = guard.Result(err.ok());
    run.healthy = err.ok();
    target = run.built.Target;
    id = run.pick;
    autoPick = pickAuto;
  }

  if (!err.ok()) {
    log.Printf("проверка связи через {} не прошла: {}", profileName(id), core::Redact(err.text()));
    AfterCheck next = OnVerdict(verdict, autoPick);
    if (next.report) tell("health", err.text());
    if (next.markSick) markSick(id, err);
    if (next.rebuild) event(Event::Rebuild);
    if (next.giveUp) giveUp(probed);
    return;
  }

  net::Result<net::Duration> took = [&] {
    net::CancelContext ctx = life.WithTimeout(timings.latency);
    return probed->Ping(ctx, target);
  }();
  if (!took.ok()) return;
  net::MutexLock lk(mu);
  if (run.core == probed) run.curPing = wholeMillis(*took);
}

void Daemon::giveUp(const std::shared_ptr<engine::Core>& probed) {
  {
    net::MutexLock w(work);
    // A disconnect or connect may have taken `work` first, since the verdict was counted.
    if (!runsNow(probed)) return;
    failOpen(TunnelEvent::GiveUp, kGiveUpText);
  }
  saveSession();
}

bool Daemon::runsNow(const std::shared_ptr<engine::Core>& c) {
  net::MutexLock lk(mu);
  return run.core == c;
}

void Daemon::refreshExitIP() {
  std::shared_ptr<engine::Core> running;
  {
    net::MutexLock lk(mu);
    running = run.core;
  }
  if (!running) return;
  net::Result<std::string> got = [&] {
    net::CancelContext ctx = life.WithTimeout(timings.exitQuery);
    return running->ExitIP(ctx, "");
  }();
  net::MutexLock lk(mu);
  run.exitAt = Clock::now();
  // An answer about an engine that has since been replaced belongs to no tunnel.
  if (got.ok() && run.core == running) run.exitIP = std::string(net::TrimSpace(*got));
}

}  // namespace tervik::service
