// Cost of one exchange over the local socket, and of the message JSON for a large answer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "client/ipc/pipe.h"
#include "client/net/testing/poll.h"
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

// "status" while range(0) other connections sit in a handler that does not return yet (a "connect"
// that takes a minute): the pool starts a thread for the quick call instead of queueing it behind
// them, so the time should not depend on the argument.
void BM_StatusBesideBlockedHandlers(benchmark::State& state) {
  net::testing::TempDir dir;
  const std::string sock = dir.file("tervik.sock");
  auto l = Listen(sock);
  if (!l) {
    state.SkipWithError(l.error().text().c_str());
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  Response ok;
  ok.OK = true;
  std::thread serving([&] {
    Serve(**l, [&](const Request& r) {
      if (r.Op == "connect") {
        ++blocked;
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
      }
      return ok;
    });
  });
  std::vector<std::thread> slow;
  for (int i = 0; i < int(state.range(0)); ++i) {
    slow.emplace_back([&] {
      Request q;
      q.Op = "connect";
      (void)Call(Context(), q, sock);
    });
  }
  if (!net::testing::Eventually([&] { return blocked.load() >= int(state.range(0)); })) {
    state.SkipWithError("the slow calls did not all reach their handler");
  }
  Request q;
  q.Op = "status";
  for (auto _ : state) {
    auto got = Call(Context(), q, sock);
    if (!got) state.SkipWithError(got.error().text().c_str());
    benchmark::DoNotOptimize(got);
  }
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : slow) t.join();
  (*l)->Close();
  serving.join();
}
BENCHMARK(BM_StatusBesideBlockedHandlers)->Arg(0)->Arg(15)->UseRealTime();

void BM_ResponseJson(benchmark::State& state) {
  Response r = bigAnswer(int(state.range(0)));
  for (auto _ : state) {
    std::string text = core::Dump(ToJson(r));
    Response back = ResponseFromJson(core::Json::parse(text));
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_ResponseJson)->Arg(200);

// A request object of n distinct keys (about 11 bytes each; 95,000 fill 1 MiB), and the same keys
// inside its settings. Goal: linear in n, 100,000 keys well under 100 ms.
std::string manyKeys(int n, bool inSettings) {
  std::string t = inSettings ? R"({"op":"set_settings","settings":{)" : "{";
  for (int i = 0; i < n; ++i) t += "\"k" + std::to_string(i) + "\":0,";
  t += inSettings ? R"("mode":"only"}})" : R"("op":"status"})";
  return t;
}

void BM_ParseRequestManyKeys(benchmark::State& state) {
  const std::string text = manyKeys(int(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    auto q = ParseRequest(text);
    if (!q) state.SkipWithError("not read");
    benchmark::DoNotOptimize(q);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ParseRequestManyKeys)->ArgsProduct({{1000, 10000, 95000}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tervik::ipc

BENCHMARK_MAIN();
