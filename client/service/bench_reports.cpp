// Report uploads: draining a queue of 1,000 reports to a loopback maker server (one 32 KiB batch
// per upload), and queueing one report into a nearly full queue.
//
// Goal: the drain under 50 ms of the service's own time (the flushing thread's CPU time, which
// includes curl and TLS on that thread but not the server's).
#include <benchmark/benchmark.h>
#include <time.h>

#include "client/core/report.h"
#include "client/service/daemon.h"
#include "client/service/daemon_testutil.h"

namespace tervik::service {
namespace {

using testing::DaemonEnv;
using testing::DaemonPeer;

double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

core::Report sample(int i) {
  core::Report r;
  r.T = 1766282400 + i;
  r.V = "1.4.0";
  r.Win = "6.1.0";
  r.Kind = i % 3 ? "health" : "connect";
  r.State = "on";
  r.Profile = "Germany";
  r.Proto = "VLESS";
  r.Ping = 40 + i % 50;
  r.OK = true;
  r.Mode = "all";
  r.Presets = {"ru"};
  return r;
}

// 1,000 report lines (each about 190 bytes, so all fit under the queue's cap).
std::string thousand() {
  std::string q;
  for (int i = 0; i < 1000; ++i) q += core::ReportLine(sample(i)) + "\n";
  return q;
}

struct Sink {
  net::testing::HttpsServer https;
  Sink() {
    https.server().Post("/app/report", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    https.start();
  }
};

void BM_DrainThousandReports(benchmark::State& st) {
  Sink sink;
  DaemonEnv env;
  env.maker.host = "127.0.0.1:" + std::to_string(sink.https.port());
  auto d = env.make();
  DaemonPeer peer(*d);
  peer.setSubLink("https://sub.example/s/abcdef123");
  const std::string q = thousand();
  if (q.size() > core::kReportQueueCap) {
    st.SkipWithError("the sample queue does not fit under the cap");
    return;
  }
  double cpu = 0;
  int64_t uploads = 0;
  for (auto _ : st) {
    st.PauseTiming();
    (void)env.store.KeepReports(q);
    st.ResumeTiming();
    double t0 = threadCPU();
    for (int n = 0; !env.store.Reports().empty(); ++n) {
      if (n == 100) {
        st.SkipWithError("the queue does not drain");
        return;
      }
      peer.flushReports(true);
      ++uploads;
    }
    cpu += threadCPU() - t0;
  }
  st.counters["service_cpu_ms"] = benchmark::Counter(cpu * 1e3 / double(st.iterations()));
  st.counters["uploads"] = benchmark::Counter(double(uploads) / double(st.iterations()));
  st.counters["queue_bytes"] = benchmark::Counter(double(q.size()));
}
BENCHMARK(BM_DrainThousandReports)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QueueIntoFullQueue(benchmark::State& st) {
  DaemonEnv env;
  (void)env.store.KeepReports(core::TrimQueue(thousand()));
  int i = 0;
  for (auto _ : st) {
    if (!env.store.PushReport(sample(i++)).ok()) st.SkipWithError("PushReport failed");
  }
}
BENCHMARK(BM_QueueIntoFullQueue)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tervik::service

BENCHMARK_MAIN();
