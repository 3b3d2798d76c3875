// The update manifest: reading it, its signed message, signature and origin checks, version order,
// and the incremental SHA-256 the installer download is checked with. Pure except for Sha256, which
// holds one digest in progress; everything here may run on any thread (one Sha256 per thread).
//
// Each platform has its own manifest, installer and signed header (update_linux.cpp: "/app/linux/
// version.json", tervik-setup.deb, "tervik-linux\n"; update_windows.cpp: "/app/version.json",
// tervik-setup.exe, "tervik-windows\n"), so a manifest signed for one never verifies on the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/json.h"
#include "client/net/error.h"

namespace tervik::core {

extern const char* const kManifestPath;
extern const char* const kInstallerName;
extern const char* const kSignedHeader;
// The other platform's header: a manifest signed with it must not verify here.
extern const char* const kForeignHeader;
// Only this many bytes of the manifest answer are read.
inline constexpr size_t kMaxManifestBody = 65536;
// The manifest is a flat object; anything nested deeper than this is not a manifest.
inline constexpr int kMaxManifestDepth = 8;
// At most this many bytes of the installer are read (a longer body is cut and fails its sum).
inline constexpr size_t kMaxInstallerBody = 314572800;

// JSON keys in field order: version, url, sha256, notes (left out when empty), sig.
struct Manifest {
  std::string Version;  // dotted decimal numbers, optionally after one "v"
  std::string URL;      // full https address of the installer
  std::string SHA256;   // 64 hex digits, either case
  std::string Notes;    // release notes shown to the user
  std::string Sig;      // Ed25519 over Signed(), standard base64 with padding

  // Header, version, url, lower-cased sum and notes, each but the last ended by a line feed.
  std::string Signed() const;
  // The signature and the installer's origin. key: the raw 32-byte public key; makerHost: the maker
  // server's host (with ":port" when it has one). Errors: "в сборке нет ключа обновлений",
  // "подпись обновления не сошлась", and one naming the maker's site when the installer does not
  // lie under https://makerHost/app/ or the sum is not 64 hex digits.
  net::Error Verify(std::string_view key, std::string_view makerHost) const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Whether url lies under https://makerHost/app/ without climbing out of it (dot segments, also
// escaped several times over, backslashes, blanks and control characters are refused). Checked on
// the manifest's address and again on every address a redirect of the download leads to; the error
// is the one naming the maker's site.
net::Error InstallerAddressAllowed(std::string_view url, std::string_view makerHost);

// The manifest of an answer body; only the first kMaxManifestBody bytes count. Unknown keys are
// ignored; a missing key or null leaves the field empty; a key of another type, a body that is not
// one JSON object, or one nested deeper than kMaxManifestDepth is an error
// ("манифест обновления не читается: ...").
net::Result<Manifest> ParseManifest(std::string_view body);
Json ToJson(const Manifest& m);

// The built-in public key, standard base64 of 32 bytes; anything else gives
// "в этой сборке обновления выключены".
net::Result<std::string> DecodeUpdateKey(std::string_view base64);

// "https://" + host + kManifestPath.
std::string ManifestURL(std::string_view makerHost);

// The numbers of a version: white space trimmed, one leading "v" dropped, split at ".", converted
// from the left up to the first piece that is not a plain decimal number fitting 63 bits.
std::vector<int64_t> parts(std::string_view version);
// True when version a is newer than b (missing positions count as 0).
bool Newer(std::string_view a, std::string_view b);

// SHA-256 fed piece by piece (the installer is hashed while it is written to disk).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t n);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // The digest as 64 lower-case hex digits; the object starts over afterwards.
  net::Result<std::string> HexDigest();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The sum of data as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);
// Whether a computed digest equals the manifest's sum, letter case ignored.
bool SumMatches(std::string_view digest, std::string_view want);

}  // namespace tervik::core
