/*
 * Reads UTF-8 one rune at a time for quoting, trimming, splitting, lower-casing and repair, and
 * formats durations. The text functions share one decoder: they call it at an offset, act on the
 * rune and advance by the width it reports. An invalid byte always has width 1, so the forward
 * loops make progress on any input and resume at the very next byte. Functions that return
 * string_view point into the caller's text, which must outlive the result. Duration formatting is
 * separate and fills a small buffer from its end towards its start.
 */
#include "client/net/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

namespace tervik::net {

namespace {

// Lies outside Unicode, so an error cannot be confused with a real U+FFFD in the text.
constexpr char32_t kBad = 0xFFFFFFFF;

// Decodes one rune at s[i]; returns kBad and width 1 for an invalid sequence (overlong forms,
// surrogates and values past U+10FFFF included), like Go's utf8.DecodeRune.
char32_t decode(std::string_view s, size_t i, size_t& width) {
  // The caller must pass i < s.size(); bytes after the first are read only once the length check
  // below has passed.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  width = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t r;
  char32_t min;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  // A sequence cut off by the end of the text is bad, and width is still 1, so its remaining bytes
  // are judged one by one.
  if (i + n > s.size()) return kBad;
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xC0) != 0x80) return kBad;
    // Each continuation byte adds six bits: D0 9F starts as 0x10 and becomes 0x10 << 6 | 0x1F =
    // 0x41F, the letter П.
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 AF decodes to 0x2F, below min, and F4 90 80 80
  // to 0x110000, past the end of Unicode.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kBad;
  width = n;
  return r;
}

// Does not validate r; it must be a real code point, as a decoded rune passed through lower() is.
void encode(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Unicode White_Space, as Go's unicode.IsSpace.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII blank. The
// non-printable ranges listed are the control, format, separator, private-use and non-character
// code points; unassigned code points count as printable here.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  struct Range {
    char32_t lo, hi;
  };
  // Must stay sorted and without overlaps, because the scan stops at the first range that begins
  // above r. For 0x41F it passes the first two and stops at 0x600, so the letter is printable.
  static constexpr Range kNot[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},        {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x890, 0x891},      {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD},  {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  for (const auto& x : kNot) {
    if (r < x.lo) return true;
    if (r <= x.hi) return false;
  }
  // Every plane's last two code points are non-characters.
  return (r & 0xFFFE) != 0xFFFE;
}

const char kHex[] = "0123456789abcdef";

void hexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out += '\\';
  out += kind;
  for (int i = digits - 1; i >= 0; i--) out += kHex[(v >> (4 * i)) & 0xF];
}

// r lies in lo..hi at lo's parity: the upper-case half of a range of case pairs.
bool inEvenPair(char32_t r, char32_t lo, char32_t hi) { return r >= lo && r <= hi && (r % 2) == (lo % 2); }

// Latin Extended-B (U+0180 to U+024F): the letters whose lower case lies elsewhere, sorted.
constexpr std::pair<char32_t, char32_t> kLatinBLower[] = {
    {0x181, 0x253}, {0x186, 0x254}, {0x189, 0x256}, {0x18A, 0x257},  {0x18E, 0x1DD}, {0x18F, 0x259},  {0x190, 0x25B},
    {0x193, 0x260}, {0x194, 0x263}, {0x196, 0x269}, {0x197, 0x268},  {0x19C, 0x26F}, {0x19D, 0x272},  {0x19F, 0x275},
    {0x1A6, 0x280}, {0x1A9, 0x283}, {0x1AE, 0x288}, {0x1B1, 0x28A},  {0x1B2, 0x28B}, {0x1B7, 0x292},  {0x1C4, 0x1C6},
    {0x1C5, 0x1C6}, {0x1C7, 0x1C9}, {0x1C8, 0x1C9}, {0x1CA, 0x1CC},  {0x1CB, 0x1CC}, {0x1F1, 0x1F3},  {0x1F2, 0x1F3},
    {0x1F6, 0x195}, {0x1F7, 0x1BF}, {0x220, 0x19E}, {0x23A, 0x2C65}, {0x23D, 0x19A}, {0x23E, 0x2C66}, {0x243, 0x180},
    {0x244, 0x289}, {0x245, 0x28C},
};
// The upper-case halves of the scattered pairs whose lower case follows at once.
constexpr char32_t kLatinBNext[] = {0x182, 0x184, 0x187, 0x18B, 0x191, 0x198, 0x1A7, 0x1AC,
                                    0x1AF, 0x1B3, 0x1B5, 0x1B8, 0x1BC, 0x1F4, 0x23B, 0x241};

// Looks in the irregular table first, then among the scattered pairs, then in the regular ranges.
// The binary search relies on the table staying sorted. U+01CD is in neither list, but matches the
// range from 0x1CD by its odd parity and becomes U+01CE.
char32_t lowerLatinB(char32_t r) {
  auto it = std::lower_bound(std::begin(kLatinBLower), std::end(kLatinBLower), r,
                             [](const auto& e, char32_t v) { return e.first < v; });
  if (it != std::end(kLatinBLower) && it->first == r) return it->second;
  if (std::find(std::begin(kLatinBNext), std::end(kLatinBNext), r) != std::end(kLatinBNext)) return r + 1;
  if (inEvenPair(r, 0x1A0, 0x1A5) || inEvenPair(r, 0x1CD, 0x1DC) || inEvenPair(r, 0x1DE, 0x1EF) ||
      inEvenPair(r, 0x1F8, 0x21F) || inEvenPair(r, 0x222, 0x233) || inEvenPair(r, 0x246, 0x24F))
    return r + 1;
  return r;
}

// Greek and Coptic (U+0370 to U+03FF).
char32_t lowerGreek(char32_t r) {
  if (r == 0x370 || r == 0x372 || r == 0x376) return r + 1;
  if (r == 0x37F) return 0x3F3;
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  // U+03A2, between the two ranges, is no letter. Σ becomes σ wherever it stands, since a simple
  // mapping ignores context and never yields the word-final ς.
  if ((r >= 0x391 && r <= 0x3A1) || (r >= 0x3A3 && r <= 0x3AB)) return r + 32;
  if (r == 0x3CF) return 0x3D7;
  if (inEvenPair(r, 0x3D8, 0x3EF)) return r + 1;
  if (r == 0x3F4) return 0x3B8;
  if (r == 0x3F7 || r == 0x3FA) return r + 1;
  if (r == 0x3F9) return 0x3F2;
  // Here the lower case comes earlier in the block: 0x3FD - 130 = 0x37B.
  if (r >= 0x3FD && r <= 0x3FF) return r - 130;
  return r;
}

// Cyrillic and its supplement (U+0400 to U+052F).
char32_t lowerCyrillic(char32_t r) {
  // Relies on the caller having ruled out anything below 0x400. Ё is 0x401, and 0x401 + 80 = 0x451
  // is ё.
  if (r < 0x410) return r + 80;
  if (r < 0x430) return r + 32;
  // This letter's lower case sits after the pairs that follow it, which is why those pairs start
  // at the odd 0x4C1.
  if (r == 0x4C0) return 0x4CF;
  if (inEvenPair(r, 0x460, 0x481) || inEvenPair(r, 0x48A, 0x4BF) || inEvenPair(r, 0x4C1, 0x4CE) ||
      inEvenPair(r, 0x4D0, 0x52F))
    return r + 1;
  return r;
}

// Unicode simple lower-case mapping for the scripts the product meets: Latin (with its extensions),
// Greek, Cyrillic, Armenian and a few letter-like symbols.
char32_t lower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // 0xD7 is the multiplication sign, sitting among the capital letters.
  if (r < 0x100) return (r >= 0xC0 && r <= 0xDE && r != 0xD7) ? r + 32 : r;
  if (r < 0x180) {
    // İ has no neighbour as its lower case; it maps to plain ASCII i, so the text gets a byte
    // shorter.
    if (r == 0x130) return 'i';
    if (r == 0x178) return 0xFF;
    // The upper-case half is even in some ranges and odd in others, and the gaps skip letters
    // without a partner, such as U+0138 and U+0149.
    if (inEvenPair(r, 0x100, 0x12F) || inEvenPair(r, 0x132, 0x137) || inEvenPair(r, 0x139, 0x148) ||
        inEvenPair(r, 0x14A, 0x177) || inEvenPair(r, 0x179, 0x17E))
      return r + 1;
    return r;
  }
  if (r < 0x250) return lowerLatinB(r);
  if (r >= 0x370 && r < 0x400) return lowerGreek(r);
  if (r >= 0x400 && r < 0x530) return lowerCyrillic(r);
  if (r >= 0x531 && r <= 0x556) return r + 48;
  if (r >= 0x10A0 && r <= 0x10C5) return r + 7264;
  if (r == 0x1E9E) return 0xDF;
  // Between 0x1E95 and 0x1E9F the even code points are not capitals with a partner at r + 1; the
  // one capital there, 0x1E9E, is handled above.
  if (r >= 0x1E00 && r <= 0x1EFF) return (r % 2 == 0 && (r <= 0x1E94 || r >= 0x1EA0)) ? r + 1 : r;
  if (r >= 0x2160 && r <= 0x216F) return r + 16;
  if (r >= 0x24B6 && r <= 0x24CF) return r + 26;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  return r;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = decode(s, i, w);
    if (r == kBad) {
      // Escapes the raw byte, as r holds only the error mark.
      hexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    // Both characters are printable, so they must be caught before the isPrint test or they would
    // go out unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(s.substr(i, w));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            hexEscape(out, 'x', r, 2);
          } else if (r < 0x10000) {
            hexEscape(out, 'u', r, 4);
          } else {
            hexEscape(out, 'U', r, 8);
          }
      }
    }
    i += w;
  }
  out += '"';
  return out;
}

namespace {

// Writes the fraction digits of v (prec of them, trailing zeros dropped, with the point when any
// remain) in front of buf[w] and returns v without them.
uint64_t fmtFrac(char* buf, int& w, uint64_t v, int prec) {
  // Turns true at the first non-zero digit from the right and stays so, dropping trailing zeros
  // only. For v = 1100 and prec = 3 the two zeros are skipped, "1" and then "." are written, and 1
  // is returned.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, int& w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  // The longest result, for the most negative count, is "-2562047h47m16.854775808s" at 25
  // characters, so 32 bytes are enough.
  char buf[32];
  int w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negated as unsigned, because the most negative int64_t has no positive counterpart and
  // negating it as signed would overflow.
  uint64_t u = neg ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    buf[--w] = 's';
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" in UTF-8, written backwards.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Peels units off from the right. For 80s no fraction is written and u becomes 80; 80 % 60
    // gives "20s", then 80 / 60 = 1 gives "1m" in front. Minutes and hours appear only when
    // something is left for them.
    u = fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string_view TrimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t w;
    char32_t r = decode(s, i, w);
    if (r == kBad || !isSpace(r)) break;
    i += w;
  }
  // Cut before the backward pass, so that pass cannot run into the leading space; text of nothing
  // but space is already empty here.
  s.remove_prefix(i);
  // From the end: step back to the start of the last rune.
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
    size_t w;
    char32_t r = decode(s, start, w);
    // The backward step only guesses where a rune starts, so decoding must confirm that it ends
    // exactly at end.
    if (r == kBad || start + w != end) {
      // Not a whole rune ending here: the last byte is invalid and so not space.
      break;
    }
    if (!isSpace(r)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means no piece is open; otherwise start is the offset where the current one began.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = decode(s, i, w);
    bool sp = r != kBad && isSpace(r);
    if (sp && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!sp && start == std::string_view::npos) {
      start = i;
    }
    i += w;
  }
  // A piece that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool HasSpace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = decode(s, i, w);
    if (r != kBad && isSpace(r)) return true;
    i += w;
  }
  return false;
}

std::string ToLower(std::string_view s) {
  std::string out;
  // Only an estimate, as case can change the encoded length: U+023A takes two bytes and its lower
  // case U+2C65 three.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = decode(s, i, w);
    if (r == kBad) {
      out += s[i];
    } else {
      encode(out, lower(r));
    }
    i += w;
  }
  return out;
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = decode(s, i, w);
    if (r == kBad) {
      // One U+FFFD for each bad byte, so a cut E2 82 yields two.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

}  // namespace tervik::net
