#include "client/core/subscription.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "client/core/base64.h"
#include "client/net/sync.h"
#include "client/net/text.h"

namespace tervik::core {

namespace {

// Set once at start, read by every request; a function-local static so it is ready for any
// caller however early.
struct UA {
  net::Mutex mu;
  std::string text GUARDED_BY(mu) = "tervik-windows/dev";
};
UA& ua() {
  static UA u;
  return u;
}

// The redaction patterns, in the order they are applied. Texts are matched byte by byte (Latin-1
// mode), so that bytes of broken UTF-8 count as ordinary non-space characters and a secret behind
// one is still hidden. The share-link pattern is the case-blind
//   \b(vless|vmess|ss|trojan|hysteria2?|hy2)://\S+
// with every "s" also matching the long s (U+017F), which case-blind matching of UTF-8 text
// treats as one more form of "s".
constexpr const char* kLongS = "(?:s|(?-i:\xC5\xBF))";

std::string linkPattern() {
  std::string s = kLongS;
  return "(?i)\\b(vle" + s + s + "|vme" + s + s + "|" + s + s + "|trojan|hy" + s + "teria2?|hy2)://\\S+";
}

struct Patterns {
  std::array<std::unique_ptr<RE2>, 4> re;
  Patterns() {
    RE2::Options opt;
    opt.set_encoding(RE2::Options::EncodingLatin1);
    opt.set_log_errors(false);
    const std::string texts[4] = {
        linkPattern(),
        "https?://[^\\s\"']+",
        "(?i)[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}",
        "[A-Za-z0-9_\\-+/=]{24,}",
    };
    for (size_t i = 0; i < re.size(); ++i) re[i] = std::make_unique<RE2>(texts[i], opt);
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Compiled when the package is loaded, not at the first redaction.
[[maybe_unused]] const Patterns& kWarm = patterns();

// Byte classes for the scan below: 0 ordinary, 1 ASCII white space, 2 the start of a non-ASCII
// character, which is put to TrimSpace alone so that one definition of Unicode white space holds.
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (char c : {'\t', '\n', '\v', '\f', '\r', ' '}) t[static_cast<unsigned char>(c)] = 1;
  for (int b = 0xC0; b < 0x100; ++b) t[b] = 2;
  return t;
}();

// Whether one of the eight bytes of x may end a field: ASCII white space or a control byte (all
// below 0x21), or a byte of a non-ASCII character. Words without one are skipped whole.
bool mayEndField(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  return (((x - kOnes * 0x21) & ~x) | x) & kHigh;
}

uint64_t word(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// Length of the non-ASCII white-space character at s[i], 0 when it is none.
size_t wideSpaceAt(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  if (i + len > s.size()) return 0;
  return net::TrimSpace(s.substr(i, len)).empty() ? len : 0;
}

// Calls fn with every piece between runs of white space (the pieces net::Fields gives, without
// building the list: a 4 MiB document has hundreds of thousands of them).
template <class Fn>
void forEachField(std::string_view s, Fn&& fn) {
  const size_t n = s.size();
  size_t start = 0, i = 0;
  bool in = false;
  while (i < n) {
    if (i + 8 <= n && !mayEndField(word(s.data() + i))) {
      if (!in) start = i;
      in = true;
      i += 8;
      continue;
    }
    size_t sp = 0;
    switch (kByteClass[static_cast<unsigned char>(s[i])]) {
      case 1:
        sp = 1;
        break;
      case 2:
        sp = wideSpaceAt(s, i);
        break;
      default:
        break;
    }
    if (sp > 0) {
      if (in) fn(s.substr(start, i - start));
      in = false;
      i += sp;
    } else {
      if (!in) start = i;
      in = true;
      ++i;
    }
  }
  if (in) fn(s.substr(start));
}

}  // namespace

std::string UserAgent() {
  UA& u = ua();
  net::MutexLock lock(u.mu);
  return u.text;
}

void SetUserAgent(std::string text) {
  UA& u = ua();
  net::MutexLock lock(u.mu);
  u.text = std::move(text);
}

namespace {

// The base64 text of a body without links, cleaned of white space other than line breaks (into
// compact when there is any); nullopt when the body holds links as they are.
std::optional<std::string_view> encodedOf(std::string_view text, std::string& compact) {
  if (text.find("://") != std::string_view::npos) return std::nullopt;
  // The decoders skip line breaks themselves, so only other white space needs a cleaned copy.
  bool otherSpace = false;
  for (size_t i = 0; i < text.size() && !otherSpace;) {
    if (i + 8 <= text.size() && !mayEndField(word(text.data() + i))) {
      i += 8;
      continue;
    }
    char c = text[i++];
    otherSpace = kByteClass[static_cast<unsigned char>(c)] != 0 && c != '\r' && c != '\n';
  }
  if (!otherSpace) return text;
  compact.reserve(text.size());
  forEachField(text, [&](std::string_view piece) { compact.append(piece); });
  return std::string_view(compact);
}

// The share links of a body as views into it, or into storage when the body was base64.
std::vector<std::string_view> linksOf(std::string_view body, std::string& storage) {
  std::string_view text = net::TrimSpace(body);
  std::string compact;
  if (std::optional<std::string_view> encoded = encodedOf(text, compact)) {
    struct Way {
      Base64Alphabet alphabet;
      bool padded;
    };
    constexpr Way ways[] = {{Base64Alphabet::Standard, true},
                            {Base64Alphabet::Standard, false},
                            {Base64Alphabet::URLSafe, true},
                            {Base64Alphabet::URLSafe, false}};
    for (const Way& w : ways) {
      if (auto r = Base64Decode(*encoded, w.alphabet, w.padded)) {
        storage = std::move(*r);
        text = storage;
        break;
      }
    }
  }
  std::vector<std::string_view> links;
  // A link is rarely shorter than 64 bytes: one allocation for most documents.
  links.reserve(text.size() / 64 + 1);
  forEachField(text, [&](std::string_view piece) {
    if (piece.find("://") != std::string_view::npos) links.push_back(piece);
  });
  return links;
}

// The IDs seen so far, as the numbers their ten hex digits are: an open-addressing table sized
// from the expected count (doubled when that was short), so a subscription of thousands costs no
// allocation per profile.
class IDSet {
 public:
  explicit IDSet(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    slots_.assign(cap, 0);
  }
  // Whether id was new. An ID that is not ten hex digits (none when the digest failed) is kept
  // aside by its text.
  bool insert(const std::string& id) {
    uint64_t key = 0;
    if (!numberOf(id, key)) return others_.insert(id).second;
    key |= uint64_t(1) << 63;  // 0 marks an empty slot
    if (!place(slots_, key)) return false;
    if (++used_ * 2 > slots_.size()) grow();
    return true;
  }

 private:
  // Whether key was new to slots (then it is in them); slots always has an empty one.
  static bool place(std::vector<uint64_t>& slots, uint64_t key) {
    const size_t mask = slots.size() - 1;
    for (size_t i = (key * 0x9E3779B97F4A7C15ull) >> 20 & mask;; i = (i + 1) & mask) {
      if (slots[i] == key) return false;
      if (slots[i] == 0) {
        slots[i] = key;
        return true;
      }
    }
  }
  void grow() {
    std::vector<uint64_t> bigger(slots_.size() * 2, 0);
    for (uint64_t key : slots_) {
      if (key != 0) place(bigger, key);
    }
    slots_ = std::move(bigger);
  }
  static bool numberOf(const std::string& id, uint64_t& out) {
    if (id.size() != 10) return false;
    static constexpr std::array<uint8_t, 256> kValue = [] {
      std::array<uint8_t, 256> t{};
      for (auto& v : t) v = 0xff;
      for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<uint8_t>(c);
      for (int c = 0; c < 6; ++c) t['a' + c] = static_cast<uint8_t>(10 + c);
      return t;
    }();
    uint8_t bad = 0;
    for (char c : id) {
      uint8_t v = kValue[static_cast<unsigned char>(c)];
      bad |= v;
      out = out << 4 | (v & 15);
    }
    return (bad & 0xf0) == 0;
  }
  std::vector<uint64_t> slots_;
  size_t used_ = 0;
  std::unordered_set<std::string> others_;
};

// The profiles of links in their order, the first of each ID kept, and what was wrong with the others.
class Collector {
 public:
  explicit Collector(size_t expected) : seen_(expected) { profiles_.reserve(expected); }

  void add(std::string_view link) {
    // Parsed in place: a profile is moved only when the list grows past the guess.
    Profile& p = profiles_.emplace_back();
    if (Error e = parser_.ParseInto(link, p); !e.ok()) {
      profiles_.pop_back();
      size_t sep = link.find("://");
      errors_.push_back(std::string(link.substr(0, sep)) + ": " + e.text());
      return;
    }
    if (!seen_.insert(p.ID)) profiles_.pop_back();
  }

  std::pair<std::vector<Profile>, std::vector<std::string>> take() {
    return {std::move(profiles_), std::move(errors_)};
  }

 private:
  std::vector<Profile> profiles_;
  std::vector<std::string> errors_;
  IDSet seen_;
  LinkParser parser_;
};

template <class Links>
std::pair<std::vector<Profile>, std::vector<std::string>> parseAll(const Links& links) {
  Collector c(links.size());
  for (std::string_view link : links) c.add(link);
  return c.take();
}

// Decodes standard padded base64 a window at a time and hands fn the decoded text in runs that end
// at a line feed (the last run: whatever is left), so a large document is never held decoded
// whole. Cutting after a line feed splits no field. A window holding anything but whole groups of
// the alphabet ends the windows: the rest is decoded in one piece, as the whole text would be.
// False when the text does not decode this way; fn may have been called by then.
template <class Fn>
bool forEachDecodedRun(std::string_view encoded, Fn&& fn) {
  constexpr size_t kWindow = 64 * 1024;  // a multiple of 4
  std::string pending;                   // decoded bytes after the last line feed handed out
  auto feed = [&](std::string_view decoded) {
    pending.append(decoded);
    const size_t from = pending.size() - decoded.size();
    const size_t nl = std::string_view(pending).substr(from).rfind('\n');
    if (nl == std::string_view::npos) return;
    const size_t cut = from + nl + 1;
    fn(std::string_view(pending).substr(0, cut));
    pending.erase(0, cut);
  };
  for (size_t pos = 0; pos < encoded.size();) {
    if (encoded.size() - pos > kWindow) {
      auto r = Base64Decode(encoded.substr(pos, kWindow), Base64Alphabet::Standard, true);
      if (r && r->size() == kWindow / 4 * 3) {
        feed(*r);
        pos += kWindow;
        continue;
      }
    }
    auto r = Base64Decode(encoded.substr(pos), Base64Alphabet::Standard, true);
    if (!r) return false;
    feed(*r);
    break;
  }
  if (!pending.empty()) fn(std::string_view(pending));
  return true;
}

// ParseBody of a base64 body, decoded and parsed window by window; nullopt when it is not standard
// padded base64 (the whole decode then decides what it is).
std::optional<std::pair<std::vector<Profile>, std::vector<std::string>>> parseEncoded(std::string_view encoded) {
  // A link is rarely shorter than 96 bytes; the list grows past the guess when it was short.
  Collector c(encoded.size() / 4 * 3 / 160 + 1);
  bool ok = forEachDecodedRun(encoded, [&](std::string_view run) {
    forEachField(run, [&](std::string_view piece) {
      if (piece.find("://") != std::string_view::npos) c.add(piece);
    });
  });
  if (!ok) return std::nullopt;
  return c.take();
}

}  // namespace

std::vector<std::string> Decode(std::string_view body) {
  std::string storage;
  std::vector<std::string_view> views = linksOf(body, storage);
  return {views.begin(), views.end()};
}

std::pair<std::vector<Profile>, std::vector<std::string>> Parse(const std::vector<std::string>& links) {
  return parseAll(links);
}

std::pair<std::vector<Profile>, std::vector<std::string>> ParseBody(std::string_view body) {
  std::string compact;
  if (std::optional<std::string_view> encoded = encodedOf(net::TrimSpace(body), compact)) {
    if (auto parsed = parseEncoded(*encoded)) return std::move(*parsed);
  }
  std::string storage;
  return parseAll(linksOf(body, storage));
}

bool HasControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

Result<std::vector<Profile>> Fetch(const net::Context& ctx, const net::Client& client, const std::string& url,
                                   net::AddressCheck peerCheck) {
  if (!url.starts_with("https://")) {
    return Error::New("ссылка подписки должна начинаться с https://");
  }
  if (HasControl(url)) return Error::New(kSubControlText);
  net::CancelContext child = ctx.WithTimeout(std::chrono::seconds(25));
  net::Request req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", UserAgent()}};
  req.peerCheck = std::move(peerCheck);
  auto resp = client.Do(child, req, kMaxSubscriptionBody);
  child.cancel();
  if (!resp) return resp.error();
  if (resp->status != 200) return Error::New("подписка ответила " + std::to_string(resp->status));
  std::vector<Profile> profiles = ParseBody(resp->body).first;
  if (profiles.empty()) return Error::New("в подписке нет профилей");
  return profiles;
}

std::vector<std::string> Groups(const std::vector<Profile>& profiles) {
  std::vector<std::string> titles;
  std::vector<bool> exit;
  std::unordered_map<std::string, size_t> index;
  for (const Profile& p : profiles) {
    auto [it, fresh] = index.try_emplace(p.Title, titles.size());
    if (fresh) {
      titles.push_back(p.Title);
      exit.push_back(false);
    }
    if (p.Exit) exit[it->second] = true;
  }
  std::vector<std::string> out;
  out.reserve(titles.size());
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < titles.size(); ++i) {
      if (exit[i] == (pass == 1)) out.push_back(std::move(titles[i]));
    }
  }
  return out;
}

std::string Redact(std::string_view text) {
  std::string out(text);
  for (const auto& re : patterns().re) RE2::GlobalReplace(&out, *re, "[скрыто]");
  return out;
}

}  // namespace tervik::core
