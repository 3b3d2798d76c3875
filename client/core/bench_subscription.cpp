// Decoding and parsing base64 subscriptions of 1, 4 and 16 MiB against a floor, and redaction of log
// text.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "client/core/base64.h"
#include "client/core/subscription.h"

namespace tervik::core {
namespace {

// Fills the text from the right, four bits per digit, so higher bits that do not fit are dropped:
// 0x1234 in 3 digits gives "234".
std::string hex(uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(digits, '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[i] = kHex[v & 15];
  return out;
}

// Repeatable ids without a random source. The products wrap modulo 2^32, and the odd multiplier
// keeps the first group different for different n. The fixed 4 and a stand where a UUID has its
// version and variant. For n = 1 the result is 9e3779b1-0001-4000-a007-00009e370001.
std::string uuid(uint32_t n) {
  return hex(n * 2654435761u, 8) + "-" + hex(n, 4) + "-4" + hex(n >> 4, 3) + "-a" + hex(n * 7, 3) + "-" +
         hex(n * 40503u, 8) + hex(n, 4);
}

const char* const kCountries[] = {"%D0%93%D0%B5%D1%80%D0%BC%D0%B0%D0%BD%D0%B8%D1%8F",
                                  "%D0%9D%D0%B8%D0%B4%D0%B5%D1%80%D0%BB%D0%B0%D0%BD%D0%B4%D1%8B",
                                  "%D0%A4%D0%B8%D0%BD%D0%BB%D1%8F%D0%BD%D0%B4%D0%B8%D1%8F", "Poland", "Sweden"};

std::string link(uint32_t n) {
  std::string host = "203.0." + std::to_string(n / 250 % 250) + "." + std::to_string(n % 250 + 1);
  std::string name = std::string(kCountries[n % 5]) + "%20" + std::to_string(n) + "%20%C2%B7%20";
  switch (n % 3) {
    case 0:
      return "vless://" + uuid(n) + "@" + host + ":443?type=tcp&security=reality&sni=www.microsoft.com" +
             "&fp=chrome&pbk=" + hex(n * 2246822519u, 8) + "Rk3vQ9sLxT2mWc7bZ1nHy5dUeJo-8_qPzXa" + "&sid=" + hex(n, 8) +
             "&flow=xtls-rprx-vision#" + name + "VLESS";
    case 1:
      return "ss://" +
             Base64Encode("chacha20-ietf-poly1305:" + hex(n * 3266489917u, 8) + "pass", Base64Alphabet::URLSafe,
                          false) +
             "@" + host + ":8388#" + name + "Shadowsocks";
    default:
      return "hysteria2://" + hex(n * 668265263u, 8) + "-auth@" + host + ":8443/?sni=cdn" + std::to_string(n % 40) +
             ".example.com&obfs=salamander&obfs-password=" + hex(n, 8) + "&insecure=0#" + name + "Hysteria";
  }
}

// A subscription of about mib MiB as one line of base64 (as most providers send it), and how many
// links it carries.
struct Document {
  std::string text;
  int links = 0;
};

const Document& document(int mib) {
  static std::map<int, Document> docs;
  auto [it, fresh] = docs.try_emplace(mib);
  if (!fresh) return it->second;
  const size_t want = static_cast<size_t>(mib) << 20;
  std::string plain;
  int n = 0;
  while ((plain.size() + 300) / 3 * 4 < want) plain += link(n++) + "\n";
  it->second.text = Base64Encode(plain, Base64Alphabet::Standard, true);
  it->second.links = n;
  return it->second;
}

// The floor's time per document, by size, for the ratio the project's run reports.
std::map<int, double>& floorSeconds() {
  static std::map<int, double> m;
  return m;
}

// The thread's own CPU time: on a shared machine the wall clock also counts the time other
// processes held the core.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void counters(benchmark::State& state, const Document& doc, double seconds) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.text.size()));
  state.counters["links"] = doc.links;
  state.counters["ns_per_link"] = seconds * 1e9 / doc.links;
}

// The floor, in plain C over OpenSSL: one EVP_DecodeBlock of the whole line into a buffer made
// once, a split of the result at line feeds and a SHA-1 of every link. Work any parser of the same
// document must do at least once.
void BM_DecodeParseFloor(benchmark::State& state) {
  const int mib = static_cast<int>(state.range(0));
  const Document& doc = document(mib);
  std::vector<unsigned char> plain(doc.text.size() / 4 * 3 + 4);
  const auto* in = reinterpret_cast<const unsigned char*>(doc.text.data());
  const int pad = static_cast<int>(std::count(doc.text.end() - 2, doc.text.end(), '='));
  size_t links = 0;
  const double start = cpuSeconds();
  for (auto _ : state) {
    int len = EVP_DecodeBlock(plain.data(), in, static_cast<int>(doc.text.size())) - pad;
    links = 0;
    unsigned char md[SHA_DIGEST_LENGTH];
    const unsigned char* p = plain.data();
    const unsigned char* end = p + std::max(len, 0);
    while (p < end) {
      const auto* nl = static_cast<const unsigned char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const unsigned char* stop = nl == nullptr ? end : nl;
      if (stop > p) {
        SHA1(p, static_cast<size_t>(stop - p), md);
        benchmark::DoNotOptimize(md);
        ++links;
      }
      p = stop + 1;
    }
  }
  const double seconds = (cpuSeconds() - start) / double(state.iterations());
  floorSeconds()[mib] = seconds;
  if (links != static_cast<size_t>(doc.links)) state.SkipWithError("the floor did not find every link");
  counters(state, doc, seconds);
}

// ParseBody (what Fetch runs) of the same document, the freeing of their results included: a replaced
// subscription is freed on the same path. x_floor is the time over the floor's at the same size in
// the same run, in CPU time of the thread (goal: at most 2.5 at every size).
void BM_DecodeParse(benchmark::State& state) {
  const int mib = static_cast<int>(state.range(0));
  const Document& doc = document(mib);
  size_t profiles = 0;
  const double start = cpuSeconds();
  for (auto _ : state) {
    auto result = ParseBody(doc.text);
    profiles = result.first.size();
    benchmark::DoNotOptimize(result);
  }
  const double seconds = (cpuSeconds() - start) / double(state.iterations());
  if (profiles != static_cast<size_t>(doc.links)) state.SkipWithError("not every link became a profile");
  counters(state, doc, seconds);
  if (auto it = floorSeconds().find(mib); it != floorSeconds().end()) state.counters["x_floor"] = seconds / it->second;
}

// Floor and project side by side at each size, the floor first so the ratio has its figure.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond); }
BENCHMARK(BM_DecodeParseFloor)->Apply(sizes);
BENCHMARK(BM_DecodeParse)->Apply(sizes);

void BM_Decode(benchmark::State& state) {
  const auto& doc = document(4).text;
  for (auto _ : state) benchmark::DoNotOptimize(Decode(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// A service log of about 1 MiB: mostly plain lines, some with links, addresses, ids and tokens.
std::string logText() {
  const std::string lines[] = {
      "2026/12/20 21:04:05 не подключился: ядро не запустилось: exit status 23; снова через 1m20s\n",
      "2026/12/20 21:04:10 подписка не обновилась: Get "
      "\"https://sub.provider.example/api/v1/client/subscribe?token=Zk9xT2mWc7bZ1nHy5dUeJo3v\": context deadline "
      "exceeded\n",
      "2026/12/20 21:04:15 Германия · VLESS не пропускает трафик (dial tcp 203.0.113.5:443: i/o timeout): убираю из "
      "«Авто» на 10m0s\n",
      "2026/12/20 21:04:20 failed to parse "
      "vless://5f3c1a2b-8d4e-4f60-9a7b-0c1d2e3f4a5b@203.0.113.5:443?security=reality#Test link\n",
      "2026/12/20 21:04:25 user 5F3C1A2B-8D4E-4F60-9A7B-0C1D2E3F4A5B key cHVibGljLWtleS1vZi10aGUtc2VydmVy rejected\n",
      "2026/12/20 21:04:30 маршруты восстановлены, туннель поднят на Нидерланды · Hysteria за 2.4s\n",
      "2026/12/20 21:04:35 health: ok, 3 of 3 probes answered, median 84ms\n",
  };
  std::string out;
  for (size_t i = 0; out.size() < (1u << 20); ++i) out += lines[i * 5 % 7];
  return out;
}

void BM_Redact(benchmark::State& state) {
  const std::string text = logText();
  for (auto _ : state) benchmark::DoNotOptimize(Redact(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Redact)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tervik::core

BENCHMARK_MAIN();
