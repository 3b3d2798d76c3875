// Cost of one exchange over the local socket, and of the message JSON for a large answer.
#include <benchmark/benchmark.h>

#include <thread>

#include "client/ipc/pipe.h"
#include "client/net/testing/tempdir.h"

namespace tervik::ipc {
namespace {

Response bigAnswer(int profiles) {
  Response r;
  r.OK = true;
  r.Status = Status{};
  r.Status->State = "on";
  for (int i = 0; i < profiles; ++i) {
    core::Profile p;
    p.ID = "id-" + std::to_string(i);
    p.Name = "🇩🇪 Германия " + std::to_string(i);
    p.Title = "Германия";
    p.Proto = "VLESS";
    p.Scheme = "vless";
    p.Host = "de" + std::to_string(i) + ".example";
    p.Port = 443;
    r.Profiles.emplace_back(p, i);
  }
  return r;
}

void BM_StatusExchange(benchmark::State& state) {
  net::testing::TempDir dir;
  const std::string sock = dir.file("tervik.sock");
  auto l = Listen(sock);
  if (!l) {
    state.SkipWithError(l.error().text().c_str());
    return;
  }
  Response answer = bigAnswer(int(state.range(0)));
  std::thread serving([&] { Serve(**l, [&](const Request&) { return answer; }); });
  Request q;
  q.Op = "status";
  for (auto _ : state) {
    auto got = Call(Context(), q, sock);
    if (!got) state.SkipWithError(got.error().text().c_str());
    benchmark::DoNotOptimize(got);
  }
  (*l)->Close();
  serving.join();
}
BENCHMARK(BM_StatusExchange)->Arg(0)->Arg(200);

void BM_ResponseJson(benchmark::State& state) {
  Response r = bigAnswer(int(state.range(0)));
  for (auto _ : state) {
    std::string text = core::Dump(ToJson(r));
    Response back = ResponseFromJson(core::Json::parse(text));
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_ResponseJson)->Arg(200);

}  // namespace
}  // namespace tervik::ipc

BENCHMARK_MAIN();
