/*
 * Decides whether an update offered by the maker's server may be installed. A JSON body is parsed
 * into a Manifest, whose fields are joined into one message and checked against an Ed25519
 * signature; only then are the form of the sum and the installer's address looked at. Versions are
 * compared as lists of numbers. The installer's bytes go through Sha256, and the resulting hex
 * digest is compared with the manifest's sum. ParseManifest checks only the shape of the data, so
 * its result proves nothing until Verify has succeeded.
 */
#include "client/core/update.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>

#include "client/core/base64.h"
#include "client/core/json.h"
#include "client/core/url.h"
#include "client/net/text.h"

namespace tervik::core {

using net::Error;

namespace {

const Error& errNoKey() {
  static const Error e = Error::New("в сборке нет ключа обновлений");
  return e;
}
const Error& errBadSig() {
  static const Error e = Error::New("подпись обновления не сошлась");
  return e;
}

Error notFromMaker(std::string_view host) {
  return Error::New("обновление не с сайта " + std::string(host) + ": установщик должен лежать на https://" +
                    std::string(host) + "/app/");
}

Error unreadable(std::string_view why) { return Error::New("манифест обновления не читается: " + std::string(why)); }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool unsafeByte(unsigned char c) { return c <= 0x20 || c == 0x7f || c == '\\'; }

// Compares whole segments between slashes, so "a..b" passes while "a/.." is caught. The last
// segment ends at p.size(), and end + 1 then leaves the loop.
bool hasDotSegment(std::string_view p) {
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

// The path below the maker's "/app/" must not climb out of it: no dot segments, no backslashes,
// white space or control characters that a server might read differently. A server or a proxy in
// front of it may decode the path more than once, so every decoding up to kDecodeRounds is checked,
// and a path still escaped after that is refused.
constexpr int kDecodeRounds = 4;

bool safeInstallerPath(std::string_view rest) {
  // Dot segments and escapes are looked for in the path alone, but the raw byte check below covers
  // the query and fragment too.
  std::string p(rest.substr(0, rest.find_first_of("?#")));
  for (unsigned char c : rest) {
    if (unsafeByte(c)) return false;
  }
  // Round 0 checks the path as written and each later round one more decoding. "%252e%252e/x"
  // becomes "%2e%2e/x", then "../x", and is refused in round 2.
  for (int round = 0;; ++round) {
    if (hasDotSegment(p)) return false;
    if (p.find('%') == std::string::npos) return true;
    if (round == kDecodeRounds) return false;
    auto decoded = Unescape(p, EscapeMode::Path);
    if (!decoded.ok()) return false;
    for (unsigned char c : *decoded) {
      if (unsafeByte(c)) return false;
    }
    p = std::move(*decoded);
  }
}

bool verifyEd25519(std::string_view key, std::string_view sig, std::string_view msg) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes the message itself, so no digest is named and the message goes through in one
  // call. EVP_DigestVerify may return 0 or a negative value on failure, hence the comparison with
  // 1.
  bool good = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return good;
}

}  // namespace

// Signer and verifier must build these bytes alike: a change of order or separator makes existing
// signatures fail.
std::string Manifest::Signed() const {
  std::string m = kSignedHeader;
  m.reserve(m.size() + Version.size() + URL.size() + SHA256.size() + Notes.size() + 3);
  m += Version;
  m += '\n';
  m += URL;
  m += '\n';
  // Lower-cased here, so a sum written in the other letter case still matches its signature.
  m += asciiLower(SHA256);
  m += '\n';
  m += Notes;
  return m;
}

Error Manifest::Verify(std::string_view key, std::string_view makerHost) const {
  if (key.size() != 32) return errNoKey();
  auto sig = Base64Decode(Sig, Base64Alphabet::Standard, true);
  if (!sig.ok()) return errBadSig();
  if (!verifyEd25519(key, *sig, Signed())) return errBadSig();
  bool sum = SHA256.size() == 64 && std::all_of(SHA256.begin(), SHA256.end(), isHex);
  if (!sum) return notFromMaker(makerHost);
  return InstallerAddressAllowed(URL, makerHost);
}

Error InstallerAddressAllowed(std::string_view url, std::string_view makerHost) {
  std::string prefix = "https://" + std::string(makerHost) + "/app/";
  // The prefix ends in a slash, so neither "/apps/" nor a longer host name can match, and the size
  // test refuses "/app/" with nothing after it. The comparison is case-sensitive.
  bool under = !makerHost.empty() && url.size() > prefix.size() && url.substr(0, prefix.size()) == prefix &&
               safeInstallerPath(url.substr(prefix.size()));
  if (!under) return notFromMaker(makerHost);
  return {};
}

net::Result<Manifest> ParseManifest(std::string_view body) {
  // Cut before parsing: trailing blanks past the limit do no harm, while a value cut in two is no
  // longer JSON and is refused.
  body = body.substr(0, kMaxManifestBody);
  auto parsed = ParseBounded(body, kMaxManifestDepth);
  if (!parsed.ok()) return unreadable(parsed.error().Is(ErrTooDeep()) ? "слишком глубокая вложенность" : "это не JSON");
  const Json& j = *parsed;
  if (!j.is_object()) return unreadable("ожидался объект");
  Manifest m;
  struct Field {
    const char* key;
    std::string* dst;
  };
  const Field fields[] = {
      {"version", &m.Version}, {"url", &m.URL}, {"sha256", &m.SHA256}, {"notes", &m.Notes}, {"sig", &m.Sig}};
  for (const Field& f : fields) {
    auto it = j.find(f.key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return unreadable(std::string("поле \"") + f.key + "\" не строка");
    *f.dst = it->get<std::string>();
  }
  return m;
}

Json ToJson(const Manifest& m) {
  Json j = Json::object();
  j["version"] = m.Version;
  j["url"] = m.URL;
  j["sha256"] = m.SHA256;
  if (!m.Notes.empty()) j["notes"] = m.Notes;
  j["sig"] = m.Sig;
  return j;
}

net::Result<std::string> DecodeUpdateKey(std::string_view base64) {
  static const Error off = Error::New("в этой сборке обновления выключены");
  auto key = Base64Decode(base64, Base64Alphabet::Standard, true);
  if (!key.ok() || key->size() != 32) return off;
  return std::move(*key);
}

std::string ManifestURL(std::string_view makerHost) { return "https://" + std::string(makerHost) + kManifestPath; }

std::vector<int64_t> parts(std::string_view version) {
  std::string_view v = net::TrimSpace(version);
  // Only one v goes, and only after trimming: "v 1" keeps a blank in its first piece and yields no
  // numbers.
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<int64_t> out;
  size_t start = 0;
  while (true) {
    size_t end = v.find('.', start);
    std::string_view piece = v.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty()) break;
    int64_t n = 0;
    bool good = true;
    for (char c : piece) {
      // Tests for overflow before multiplying. With n = 922337203685477580 a next digit 7 just
      // fits, while 8 lowers the bound to 922337203685477579 and ends the list without this piece.
      if (c < '0' || c > '9' || n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) {
        good = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (!good) break;
    out.push_back(n);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

bool Newer(std::string_view a, std::string_view b) {
  std::vector<int64_t> x = parts(a), y = parts(b);
  size_t n = std::max(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    // "1.2" equals "1.2.0" this way, and "1.2.3-rc1", read as 1.2, is older than "1.2.3".
    int64_t p = i < x.size() ? x[i] : 0;
    int64_t q = i < y.size() ? y[i] : 0;
    if (p != q) return p > q;
  }
  return false;
}

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool good = false;
  State() : ctx(EVP_MD_CTX_new()) { restart(); }
  ~State() { EVP_MD_CTX_free(ctx); }
  void restart() { good = ctx != nullptr && EVP_DigestInit_ex2(ctx, EVP_sha256(), nullptr) == 1; }
};

Sha256::Sha256() : s_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, size_t n) {
  // A failed step clears good, and later pieces are skipped until HexDigest starts over. A
  // moved-from object has no state and ignores the call.
  if (s_ && s_->good && n > 0) s_->good = EVP_DigestUpdate(s_->ctx, data, n) == 1;
}

net::Result<std::string> Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool good = s_ && s_->good && EVP_DigestFinal_ex(s_->ctx, md, &len) == 1 && len == 32;
  // A finished context takes no more data until it is initialised again, so this is done after a
  // failure too.
  if (s_) s_->restart();
  if (!good) return Error::New("SHA-256 недоступен");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (unsigned i = 0; i < 32; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  auto d = h.HexDigest();
  // A failed digest comes back empty, which SumMatches refuses by its length.
  return d.ok() ? *d : std::string();
}

bool SumMatches(std::string_view digest, std::string_view want) {
  return digest.size() == 64 && asciiLower(digest) == asciiLower(want);
}

}  // namespace tervik::core
