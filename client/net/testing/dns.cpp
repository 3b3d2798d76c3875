/*
 * Builds a DNS reply by copying the query's header and first question, patching flags and counts
 * in place, then appending a record for each address that fits the type asked.
 */
#include "client/net/testing/dns.h"

#include "client/net/ip.h"

namespace tervik::net::testing {

std::string DnsAnswer(const DnsNames& names, std::string_view query) {
  const auto* q = reinterpret_cast<const unsigned char*>(query.data());
  const size_t n = query.size();
  if (n < 12) return "";
  // Question: labels, then type and class.
  size_t i = 12;
  std::string name;
  while (i < n && q[i] != 0) {
    size_t l = q[i];
    // A length above 63 is no plain label (compression pointers start at 0xC0).
    if (l > 63 || i + 1 + l > n) return "";
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(q + i + 1), l);
    i += l + 1;
  }
  // i is at the closing zero; that byte, the type and the class take 5. For "a.b" i is 16 and qend
  // 21.
  size_t qend = i + 5;
  if (qend > n) return "";
  int type = q[i + 1] << 8 | q[i + 2];
  std::string r(query.substr(0, qend));
  auto it = names.find(name);
  r[2] = static_cast<char>(0x81 | (q[2] & 0x01));             // response; recursion desired as asked
  r[3] = static_cast<char>(it == names.end() ? 0x83 : 0x80);  // recursion available; NXDOMAIN
  r[4] = 0, r[5] = 1;
  for (int k = 6; k < 12; k++) r[k] = 0;
  if (it != names.end()) {
    for (const std::string& ip : it->second) {
      unsigned char b[16];
      int len = net::IPLiteralBytes(ip, b);
      if (len == 0 || !((type == 1 && len == 4) || (type == 28 && len == 16))) continue;
      r[7] = static_cast<char>(r[7] + 1);
      // 0xC00C points back to offset 12, the question's name; the record's TTL is 60 seconds.
      const unsigned char ans[] = {0xC0, 0x0C, 0, static_cast<unsigned char>(type), 0, 1, 0, 0,
                                   0,    60,   0, static_cast<unsigned char>(len)};
      r.append(reinterpret_cast<const char*>(ans), sizeof ans);
      r.append(reinterpret_cast<const char*>(b), static_cast<size_t>(len));
    }
  }
  return r;
}

}  // namespace tervik::net::testing
