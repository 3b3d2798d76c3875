// Event reports: a cleaned snapshot per event, queued on disk and uploaded in batches to the maker's
// server, tagged with the subscription's identifier.
#include <fmt/format.h>

#include "client/core/subscription.h"
#include "client/service/daemon.h"
#include "client/service/diagtext.h"
#include "client/service/version.h"

namespace tervik::service {

namespace {

// Kinds worth an upload at once; the rest wait for the periodic one.
bool urgent(std::string_view kind) {
  return kind == "off" || kind == "fail" || kind == "start" || kind == "update" || kind == "connect";
}

// The answer's body is ignored; only this much of it is read.
constexpr size_t kAnswerCap = 4096;

}  // namespace

core::Report Daemon::reportSnapshot(const std::string& kind, const std::string& text) {
  core::Report r;
  r.T = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  r.V = version();
  r.Win = winVersion();
  r.Kind = kind;
  r.OK = text.empty();
  r.Err = text;
  {
    net::MutexLock lk(mu);
    r.State = std::string(StateWord(state));
    r.Mode = settings.Mode;
    r.Ru = settings.RuDirect;
    r.Presets = settings.Presets;
    r.Apps = settings.Apps;
    r.Auto = pickAuto;
    r.Ping = run.curPing;
    for (const auto& p : sec.Profiles) {
      if (p.ID == run.pick) {
        r.Profile = p.Title;
        r.Proto = p.Proto;
        break;
      }
    }
    for (const auto& line : cache.routesOut) {
      if (line.Name == "Через VPN" || line.Name == "VPN") r.Where = line.Where;
      if (line.Name == "Ваш обычный интернет") r.Plain = line.Where;
    }
  }
  return core::Clean(std::move(r));
}

void Daemon::tell(const std::string& kind, const std::string& text) {
  core::Report r = reportSnapshot(kind, text);
  if (net::Error e = store.PushReport(r); !e.ok()) {
    log.Printf("очередь отчёта: {}", e.text());
    return;
  }
  if (urgent(kind)) goSafe("report", [this] { flushReports(true); });
}

void Daemon::flushReports(bool force) {
  {
    net::MutexLock lk(reportMu);
    TimePoint now = Clock::now();
    if (!force && !due(reportAt, timings.report, now)) return;
    if (reportBusy_) {
      // One upload at a time: the one on its way sends again once it is answered, so an urgent
      // report queued meanwhile still goes at once after it.
      if (force) reportAgain_ = true;
      return;
    }
    // Also for an attempt that fails: the next periodic one comes a full period later.
    reportAt = now;
    reportBusy_ = true;
  }
  for (;;) {
    try {
      uploadBatch();
    } catch (...) {
      // The crash guard logs it; the next upload must still be able to start.
      net::MutexLock lk(reportMu);
      reportAgain_ = reportBusy_ = false;
      throw;
    }
    net::MutexLock lk(reportMu);
    if (!reportAgain_ || life.done()) {
      reportAgain_ = reportBusy_ = false;
      return;
    }
    reportAgain_ = false;
    reportAt = Clock::now();
  }
}

void Daemon::uploadBatch() {
  std::string link;
  {
    net::MutexLock lk(mu);
    link = sec.Sub;
  }
  std::string queue = store.Reports();
  if (core::QueueBlank(queue)) return;
  const std::string id = core::SubID(link);
  if (id.empty()) {
    log.Print("отчёт не отправлен: в подписке нет идентификатора");
    return;
  }
  core::ReportBatch batch = core::TakeBatch(queue);

  net::CancelContext ctx = life.WithTimeout(timings.reportUpload);
  net::Request req;
  req.method = "POST";
  req.url = "https://" + maker.host + "/app/report";
  req.headers = {{"Content-Type", "application/x-ndjson"}, {"X-Tervik-Sub", id}, {"User-Agent", core::UserAgent()}};
  req.body = batch.send;
  auto resp = reportHttp_->Do(ctx, req, kAnswerCap);
  if (!resp.ok()) {
    log.Printf("отчёт не ушёл: {}", core::Redact(resp.error().text()));
    return;
  }
  if (resp->status != 200 && resp->status != 204) {
    log.Printf("отчёт не принят: {}", resp->status);
    return;
  }
  // Reports queued while the batch was on its way stay.
  if (net::Error e = store.DropReports(batch.send); !e.ok()) log.Printf("очередь отчёта: {}", e.text());
}

}  // namespace tervik::service
