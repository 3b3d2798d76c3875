// Decoding and parsing a full-size base64 subscription, and redaction of log text.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>
#include <string>
#include <vector>

#include "client/core/base64.h"
#include "client/core/subscription.h"

namespace tervik::core {
namespace {

std::string hex(uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(digits, '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[i] = kHex[v & 15];
  return out;
}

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

// About 4 MiB of base64 in 76-character lines, and how many links it carries.
const std::pair<std::string, int>& document() {
  static const std::pair<std::string, int> doc = [] {
    std::string plain;
    int n = 0;
    // 4/3 for base64 plus 2 bytes per 76-character line.
    while ((plain.size() + 300) / 3 * 4 * 78 / 76 < kMaxSubscriptionBody) plain += link(n++) + "\n";
    std::string enc = Base64Encode(plain, Base64Alphabet::Standard, true);
    std::string wrapped;
    for (size_t i = 0; i < enc.size(); i += 76) wrapped += enc.substr(i, 76) + "\r\n";
    return std::pair{wrapped, n};
  }();
  return doc;
}

void BM_DecodeParse(benchmark::State& state) {
  const auto& [doc, n] = document();
  size_t profiles = 0;
  for (auto _ : state) {
    auto result = Parse(Decode(doc));
    profiles = result.first.size();
    benchmark::DoNotOptimize(result);
    // Freeing the previous list is the caller's business, not decoding: keep it out of the time.
    state.PauseTiming();
    result = {};
    state.ResumeTiming();
  }
  if (profiles != static_cast<size_t>(n)) state.SkipWithError("not every link became a profile");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["links"] = n;
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_DecodeParse)->Unit(benchmark::kMillisecond);

// The floor for BM_DecodeParse, in plain C: OpenSSL's base64 decoder over the whole document, a
// split of the result at white space and a SHA-1 of every link. Work any parser of the same
// document must do at least once.
void BM_DecodeParseFloor(benchmark::State& state) {
  const auto& [doc, n] = document();
  std::vector<unsigned char> plain(doc.size() / 4 * 3 + 64);
  size_t links = 0;
  for (auto _ : state) {
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    EVP_DecodeInit(ctx);
    int len = 0, tail = 0;
    EVP_DecodeUpdate(ctx, plain.data(), &len, reinterpret_cast<const unsigned char*>(doc.data()),
                     static_cast<int>(doc.size()));
    EVP_DecodeFinal(ctx, plain.data() + len, &tail);
    EVP_ENCODE_CTX_free(ctx);
    len += tail;
    links = 0;
    unsigned char md[SHA_DIGEST_LENGTH];
    const unsigned char* p = plain.data();
    const unsigned char* end = p + len;
    while (p < end) {
      while (p < end && isspace(*p)) ++p;
      const unsigned char* start = p;
      while (p < end && !isspace(*p)) ++p;
      if (p > start) {
        SHA1(start, static_cast<size_t>(p - start), md);
        benchmark::DoNotOptimize(md);
        ++links;
      }
    }
  }
  if (links != static_cast<size_t>(n)) state.SkipWithError("the floor did not find every link");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["links"] = n;
}
BENCHMARK(BM_DecodeParseFloor)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const auto& doc = document().first;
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
