#include "app/usertext.h"

#include <array>
#include <cctype>
#include <vector>

#include "client/core/subscription.h"
#include "client/net/failure.h"
#include "client/net/text.h"

namespace tervik::app {

namespace {

// Latin words that are names, not English: they may stand in a Russian text.
constexpr std::array<std::string_view, 16> kNames = {"tervik", "vpn",   "dns",   "http",    "https", "tls",
                                                     "vless",  "steam", "valve", "windows", "linux", "systemd",
                                                     "ipv4",   "ipv6",  "exe",   "id"};

bool isName(std::string word) {
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto n : kNames)
    if (word == n) return true;
  return false;
}

// A piece is raw when it holds no Cyrillic letter and at least one Latin word that is not a name.
// The redaction marker "[скрыто]" is Cyrillic but says nothing about the piece's language.
bool isRaw(std::string_view piece) {
  std::string p(piece);
  for (size_t at; (at = p.find("[скрыто]")) != std::string::npos;) p.erase(at, std::string("[скрыто]").size());
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == 0xD0 || c == 0xD1) return false;  // lead bytes of U+0400..U+047F
  }
  std::string word;
  auto isEnglish = [&] { return word.size() >= 2 && !isName(word); };
  for (char ch : p) {
    if (std::isalpha(static_cast<unsigned char>(ch))) {
      word += ch;
      continue;
    }
    if (isEnglish()) return true;
    word.clear();
  }
  return isEnglish();
}

}  // namespace

std::string ForUser(std::string_view text) {
  // Pieces end at ": " or at a line break; the first raw one starts the tail.
  size_t start = 0;
  while (start < text.size()) {
    size_t colon = text.find(": ", start), nl = text.find('\n', start);
    size_t end = std::min(colon, nl);
    if (end == std::string_view::npos) end = text.size();
    if (isRaw(text.substr(start, end - start))) {
      std::string_view prefix = net::TrimSpace(text.substr(0, start));
      while (!prefix.empty() && (prefix.back() == ':' || prefix.back() == ' ')) prefix.remove_suffix(1);
      std::string word = net::PlainFailure(text.substr(start));
      if (word.empty()) word = "подробности в журнале службы";
      return prefix.empty() ? word : std::string(prefix) + ": " + word;
    }
    start = end + (end == colon ? 2 : 1);
  }
  return std::string(text);
}

std::string CutText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "…";
}

std::string OneLine(std::string_view output, size_t max) {
  const std::string valid = net::ValidUTF8(output);
  // Terminal control codes (colour sequences, bells) mean nothing on the page; tabs and line
  // breaks are white space and go with the rest.
  std::string plain;
  for (size_t i = 0; i < valid.size(); ++i) {
    unsigned char u = static_cast<unsigned char>(valid[i]);
    if (u == 0x1b && i + 1 < valid.size() && valid[i + 1] == '[') {
      for (i += 2; i < valid.size() && !(valid[i] >= 0x40 && valid[i] <= 0x7e); ++i) {}
      continue;
    }
    if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0x7f) {
      plain += ' ';
      continue;
    }
    plain += valid[i];
  }
  std::string joined;
  for (auto f : net::Fields(plain)) {
    if (!joined.empty()) joined += ' ';
    joined += f;
  }
  return CutText(core::Redact(joined), max);
}

}  // namespace tervik::app
