/*
 * Turns bytes into base64 text and back, in either alphabet, with or without padding. Decoding
 * looks characters up in a 256-entry table and alternates two paths that share a read position and
 * a write pointer: a fast one for four alphabet characters in a row, and a careful one that
 * gathers a single group across newlines and settles padding and the end of input. Encoding
 * indexes the alphabet directly. No state outlives a call; the tables are constants.
 */
#include "client/core/base64.h"

#include <array>
#include <cstdint>

namespace tervik::core {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xff;

using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap makeMap(std::string_view alphabet) {
  DecodeMap m{};
  for (auto& v : m) v = kInvalid;
  // The inverse of the alphabet: '+' gives 62 in the standard map, where '-' stays kInvalid; in
  // the URL-safe map it is the other way round.
  for (size_t i = 0; i < alphabet.size(); ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

constexpr DecodeMap kStandardMap = makeMap(kStandard);
constexpr DecodeMap kURLSafeMap = makeMap(kURLSafe);

net::Error corrupt(size_t at) { return net::Error::New("illegal base64 data at input byte " + std::to_string(at)); }

bool isNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

net::Result<std::string> Base64Decode(std::string_view s, Base64Alphabet alphabet, bool padded) {
  const DecodeMap& map = alphabet == Base64Alphabet::Standard ? kStandardMap : kURLSafeMap;
  // Written through a pointer into a buffer of the largest possible size, cut to length at the end.
  std::string out(s.size() / 4 * 3 + 3, '\0');
  // Stays valid because out is not resized before finish, which takes the distance written as the
  // final length.
  char* w = out.data();
  const size_t n = s.size();
  size_t si = 0;
  auto finish = [&]() -> std::string {
    out.resize(static_cast<size_t>(w - out.data()));
    return std::move(out);
  };

  for (;;) {
    // Fast path: whole groups of four plain alphabet characters.
    while (si + 4 <= n) {
      uint8_t a = map[static_cast<uint8_t>(s[si])], b = map[static_cast<uint8_t>(s[si + 1])],
              c = map[static_cast<uint8_t>(s[si + 2])], d = map[static_cast<uint8_t>(s[si + 3])];
      // Alphabet values are at most 63, so the top two bits of the OR are set only by kInvalid.
      // Breaking before si moves lets the general path read the same group again.
      if ((a | b | c | d) & 0xc0) break;  // some byte is outside the alphabet
      uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
      w[0] = static_cast<char>(v >> 16);
      w[1] = static_cast<char>(v >> 8);
      w[2] = static_cast<char>(v);
      w += 3;
      si += 4;
    }

    // General path for one group with newlines, padding or short length; then the fast path again.
    if (si >= n) break;
    {
      uint8_t q[4] = {0, 0, 0, 0};
      size_t len = 4;
      bool end = false;
      for (size_t j = 0; j < 4;) {
        if (si == n) {
          // Nothing is pending: the input was empty, or just newlines followed the last group.
          if (j == 0) return finish();
          // One character carries 6 bits, less than a byte, so it cannot end the input. The
          // position reported is the length less the pending characters: padded "QUI" gives 0.
          if (j == 1 || padded) return corrupt(si - j);
          len = j;
          end = true;
          break;
        }
        char in = s[si++];
        uint8_t v = map[static_cast<uint8_t>(in)];
        if (v != kInvalid) {
          q[j++] = v;
          continue;
        }
        if (isNewline(in)) continue;
        if (in != '=' || !padded) return corrupt(si - 1);
        // Padding: only after two or three characters, "==" after two, then nothing but newlines.
        if (j < 2) return corrupt(si - 1);
        if (j == 2) {
          while (si < n && isNewline(s[si])) ++si;
          if (si == n) return corrupt(n);
          if (s[si] != '=') return corrupt(si - 1);
          ++si;
        }
        while (si < n && isNewline(s[si])) ++si;
        if (si < n) return corrupt(si);
        len = j;
        end = true;
        break;
      }
      // Missing characters stay zero in q. For "QQ==" the two values are 16 and 16, v is 0x410000,
      // len is 2 and the single byte out is 'A'.
      uint32_t v = uint32_t(q[0]) << 18 | uint32_t(q[1]) << 12 | uint32_t(q[2]) << 6 | uint32_t(q[3]);
      *w++ = static_cast<char>(v >> 16);
      if (len >= 3) *w++ = static_cast<char>(v >> 8);
      if (len == 4) *w++ = static_cast<char>(v);
      if (end) break;
    }
  }
  return finish();
}

std::string Base64Encode(std::string_view s, Base64Alphabet alphabet, bool padded) {
  std::string_view a = alphabet == Base64Alphabet::Standard ? kStandard : kURLSafe;
  std::string out;
  // The exact length when padded, an upper bound when not: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((s.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8 | uint8_t(s[i + 2]);
    out.push_back(a[v >> 18 & 63]);
    out.push_back(a[v >> 12 & 63]);
    out.push_back(a[v >> 6 & 63]);
    out.push_back(a[v & 63]);
  }
  // One leftover byte gives two characters and two give three, with zeros for the missing low
  // bits.
  size_t rest = s.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(s[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(s[i + 1])) << 8;
    out.push_back(a[v >> 18 & 63]);
    out.push_back(a[v >> 12 & 63]);
    if (rest == 2) out.push_back(a[v >> 6 & 63]);
    if (padded) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

}  // namespace tervik::core
