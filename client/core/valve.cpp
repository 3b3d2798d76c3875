/*
 * Builds the list of IPv4 networks from a fixed table and from relay addresses downloaded per
 * game. FetchValve calls fetchSDR for each game id; that does the HTTP request and hands the body
 * to ParseSDR, which returns address texts. ValveNets then merges those texts into the table, and
 * PrefixStrings renders the result. ParseIPv4 guards both ParseSDR and ValveNets, so ValveNets can
 * be given texts from elsewhere too. The only state kept between calls is the constant table.
 */
#include "client/core/valve.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "client/core/json.h"

namespace tervik::core {

namespace {

std::vector<IPNet> makeBuiltin() {
  const char* const texts[] = {
      "103.10.124.0/23",  "103.28.54.0/23",   "45.121.184.0/22", "146.66.152.0/21", "153.254.86.0/24",
      "155.133.224.0/19", "162.254.192.0/21", "185.25.180.0/22", "190.217.32.0/22", "192.69.96.0/22",
      "205.196.6.0/24",   "208.64.200.0/22",  "208.78.164.0/22",
  };
  std::vector<IPNet> out;
  for (std::string_view t : texts) {
    auto slash = t.find('/');
    IPNet n;
    // Relies on the literals above being well formed: on a bad text n.addr would stay 0, and
    // std::stoi throws when it finds no digits.
    ParseIPv4(t.substr(0, slash), n.addr);
    n.bits = std::stoi(std::string(t.substr(slash + 1)));
    out.push_back(n);
  }
  return out;
}

}  // namespace

bool IPNet::contains(uint32_t ip) const {
  uint32_t mask = bits <= 0 ? 0 : bits >= 32 ? 0xffffffffu : ~((1u << (32 - bits)) - 1);
  return (ip & mask) == (addr & mask);
}

std::string IPNet::String() const { return fmt::format("{}/{}", IPv4String(addr), bits); }

const std::vector<IPNet>& ValveBuiltin() {
  // Built once, on the first call, with thread-safe initialization; callers share the reference.
  static const std::vector<IPNet> nets = makeBuiltin();
  return nets;
}

bool ParseIPv4(std::string_view s, uint32_t& out) {
  uint32_t ip = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t start = i;
    uint32_t v = 0;
    // Three digits at most keep v below 1000, so it cannot overflow; in "1234.1.1.1" the unread 4
    // then fails the dot check.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<uint32_t>(s[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
    ip = (ip << 8) | v;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  if (i != s.size()) return false;
  // Written only on success, so a failed parse leaves the caller's value untouched.
  out = ip;
  return true;
}

std::string IPv4String(uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

net::Result<std::vector<std::string>> ParseSDR(std::string_view body) {
  // Bad UTF-8 in a text the answer carries (a point of presence's description, say) must not
  // cost the relays: such bytes are read as U+FFFD, the way a lenient JSON reader takes them.
  auto parsed = ParseBounded(body);
  if (!parsed.ok()) return parsed.error();
  const Json& j = *parsed;
  std::vector<std::string> out;
  auto pops = j.is_object() ? j.find("pops") : j.end();
  if (j.is_object() && pops != j.end() && pops->is_object()) {
    for (const auto& [name, pop] : pops->items()) {
      if (!pop.is_object()) continue;
      auto relays = pop.find("relays");
      if (relays == pop.end() || !relays->is_array()) continue;
      for (const Json& r : *relays) {
        if (!r.is_object()) continue;
        auto v4 = r.find("ipv4");
        if (v4 == r.end() || !v4->is_string()) continue;
        const std::string& text = v4->get_ref<const std::string&>();
        uint32_t ip;
        if (ParseIPv4(text, ip)) out.push_back(text);
      }
    }
  }
  // An answer without usable relays is an error, so a successful result is never empty; FetchValve
  // depends on that.
  if (out.empty()) return net::Error::New("в ответе Valve нет ретрансляторов");
  return out;
}

net::Result<std::vector<std::string>> fetchSDR(const net::Context& ctx, const net::Client& client, int appID,
                                               std::string_view base) {
  net::CancelContext c = ctx.WithTimeout(std::chrono::seconds(15));
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url = fmt::format("{}/ISteamApps/GetSDRConfig/v1/?appid={}", base, appID);
  auto resp = client.Get(c, url, {}, kValveMaxBody);
  c.cancel();  // releases the timer of the derived context
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return net::Error::New(fmt::format("Valve ответил {}", resp->status));
  return ParseSDR(resp->body);
}

net::Result<std::vector<std::string>> FetchValve(const net::Context& ctx, const net::Client& client,
                                                 std::string_view base) {
  std::vector<std::string> all;
  // Overwritten by each failure and returned only when no game gave relays.
  net::Error last;
  for (int app : kValveApps) {
    auto r = fetchSDR(ctx, client, app, base);
    if (!r.ok()) {
      last = r.error();
      continue;
    }
    all.insert(all.end(), r->begin(), r->end());
  }
  if (!all.empty()) return all;
  return last;
}

std::vector<IPNet> ValveNets(const std::vector<std::string>& relays) {
  const std::vector<IPNet>& builtin = ValveBuiltin();
  std::vector<IPNet> out = builtin;
  std::unordered_set<uint32_t> seen;
  for (const std::string& r : relays) {
    uint32_t ip;
    // Repeats are found by numeric address; the first occurrence decides.
    if (!ParseIPv4(r, ip) || !seen.insert(ip).second) continue;
    bool covered = std::any_of(builtin.begin(), builtin.end(), [ip](const IPNet& n) { return n.contains(ip); });
    if (!covered) out.push_back(IPNet{ip, 32});
  }
  std::stable_sort(out.begin(), out.end(), [](const IPNet& a, const IPNet& b) { return a.addr < b.addr; });
  return out;
}

std::vector<std::string> PrefixStrings(const std::vector<IPNet>& nets) {
  std::vector<std::string> out;
  out.reserve(nets.size());
  for (const IPNet& n : nets) out.push_back(n.String());
  return out;
}

}  // namespace tervik::core
