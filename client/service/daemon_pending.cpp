// The daemon's steps whose full form comes with the connect, health, measurement, update and report
// work. Until then they keep the loop's contract: a connect ends in a state, and the periodic jobs
// note that they ran so the loop does not restart them on every tick.
#include "client/service/daemon.h"

namespace tervik::service {

// What a connect does between its opening teardown and "on": routes, candidates, engine, checks.
// Each step runs under ctx and, when it ends early, leaves what it put in place in the daemon's
// fields, where connectLocked's teardown finds it.
net::Error Daemon::connectSteps(const net::Context& ctx) {
  return net::Error::New("подключение пока не собрано в этой версии службы");
}

// The retry bookkeeping after a connect. A cancelled connect schedules nothing: its canceller
// decides what comes next.
void Daemon::noteAttempt(const net::Error& e) {
  if (e.ok() || e.Is(net::ErrCanceled())) return;
  net::MutexLock lk(mu);
  nextTry = Clock::now() + timings.backoffMax;
}

// Returning the direct internet: what runs goes, the loop stops retrying, the failure counts.
void Daemon::failOpen(const std::string& msg) {
  teardown();
  {
    net::MutexLock lk(mu);
    want = false;
    ++session.Fails;
  }
  setState(State::Error, msg);
  log.Print(msg);
  tell("fail", msg);
}


}  // namespace tervik::service
