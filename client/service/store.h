// The data directory: everything the service remembers between runs, one small file each.
//
// A Store holds no open files: each read opens, reads whole and closes; each write goes through
// writeAtomic, which holds a lock per file path, so saves of one file from several tasks never
// interleave. Reads need no lock (a rename replaces a file whole). Safe for concurrent use.
//
// Every stored file is outside input at start: reads take regular files only (a symbolic link is not
// followed, a pipe or device is not read) and refuse a file above its cap (MaxFileSize), so a planted
// link to /dev/zero, a FIFO or a huge file cannot fill memory or hang the start.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/core/profile.h"
#include "client/core/report.h"
#include "client/core/session.h"
#include "client/core/settings.h"
#include "client/net/error.h"
#include "client/sysnet/route.h"

namespace tervik::service {

using net::Error;
using net::Result;

inline constexpr const char* kDataDir = "/var/lib/tervik";
// The key that seals subscription.bin on Linux; kept outside the data directory so a copied
// directory does not carry its own key. Windows seals with the system's data protection instead and
// has no key file.
inline constexpr const char* kMachineKeyPath = "/etc/tervik/machine.key";

// The installed data directory: kDataDir on Linux; on Windows the folder "tervik" in the known folder
// ProgramData, or "" when Windows cannot name that folder (openStore then says why).
std::string DataDir();

// Caps of the reads, far above any real file. subscription.bin holds every parsed profile of a
// subscription (a download of up to 16 MiB); everything else (settings.json, session.json,
// state.json, valve.json, reports.jsonl) is a few KiB, the report queue at most 200 KiB.
inline constexpr size_t kMaxSecretSize = size_t(64) << 20;
inline constexpr size_t kMaxFileSize = size_t(4) << 20;
// The cap for the file name of the data directory: kMaxSecretSize for subscription.bin,
// kMaxFileSize for any other.
size_t MaxFileSize(std::string_view name);

// A wall-clock time as written to subscription.bin (microseconds reach year 1 and back).
using Time = std::chrono::sys_time<std::chrono::microseconds>;
// "Never": written as 0001-01-01T00:00:00Z.
inline constexpr Time kZeroTime{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

// How far a write must reach before writeAtomic returns.
enum class Flush {
  // To the disk: the file before the rename and the directory after it, so a power cut leaves the
  // old file or the new one, never an empty one. For what the user would lose: settings, the
  // subscription, the relay list.
  disk,
  // The file before the rename, not the directory: a power cut still never leaves an empty file,
  // but may undo the last rename. For the report queue, written on every connect, where that costs
  // at most the newest report.
  file,
  // The rename only. For the records of what runs now (state.json, session.json): another process
  // sees them at once, even after this one crashed, and a power cut takes the routes and the engine
  // they describe along with them. They are written several times per connect, once per Valve route.
  none,
};

// The stored subscription (subscription.bin, sealed). Keys: sub, profiles, updated.
struct secret {
  std::string Sub;                      // the address as the user entered it
  std::vector<core::Profile> Profiles;  // parsed at the last successful fetch
  Time Updated = kZeroTime;             // last successful fetch

  friend bool operator==(const secret&, const secret&) = default;
};

// What the service changed in the routing table (state.json). No routes is written as {"routes":null};
// the tunnel's own changes go under "tunnel", left out when there are none (older files have no such
// key and read as none).
struct state {
  std::vector<sysnet::Added> Routes;
  sysnet::TunnelRecord Tunnel;

  friend bool operator==(const state&, const state&) = default;
};

class Store {
 public:
  std::string Dir;                        // the data directory
  std::string KeyPath = kMachineKeyPath;  // the machine key

  // Dir joined with name.
  std::string path(std::string_view name) const;

  // settings.json decoded over the defaults, then normalised; defaults when missing or damaged.
  core::Settings Settings() const;
  Error SaveSettings(const core::Settings& s) const;  // indented JSON

  // The subscription record and, when the file exists but cannot be read, decrypted or decoded, the
  // error (with an empty record, or with what was decoded before a decoding error). A missing file is
  // an empty record and no error.
  std::pair<secret, Error> Secret() const;
  // Encrypts with the machine key (created on first use, replaced when damaged: see protect); nothing
  // is written when that fails.
  Error SaveSecret(const secret& s) const;

  // Zero records when missing or damaged.
  core::Session Session() const;
  Error SaveSession(const core::Session& s) const;
  state State() const;
  Error SaveState(const state& s) const;

  // Other small files (valve.json, reports.jsonl, ...): the whole content, or the read error
  // (a missing file gives an error whose errno is ENOENT, see IsNotExist; a link, a pipe, a device
  // or a file above MaxFileSize(name) is an error too).
  Result<std::string> Read(std::string_view name) const;
  // Through writeAtomic, mode 0600.
  Error Write(std::string_view name, std::string_view bytes, Flush flush = Flush::disk) const;

  // The event report queue (reports.jsonl): one cleaned report per line, oldest first, at most
  // core::kReportQueueCap bytes, absent when empty. Every change reads and rewrites the file whole
  // under one lock per queue file, so changes from several tasks never lose each other's lines.
  Error PushReport(const core::Report& r) const;
  // The queue's bytes; empty when the file is missing or cannot be read.
  std::string Reports() const;
  // Writes keep as the new queue, or deletes the file when keep is empty.
  Error KeepReports(std::string_view keep) const;
  // Takes an uploaded batch (read from an earlier state of the queue) out of it; reports queued
  // since stay.
  Error DropReports(std::string_view sent) const;
};

// Creates dir and dir/logs as needed and locks dir down (protectDir); keyPath is the machine key's place.
Result<Store> openStore(const std::string& dir = DataDir(), const std::string& keyPath = kMachineKeyPath);

// Owner root (when running as root), mode 0700 on dir; on Windows owner LocalSystem and a protected
// access list of LocalSystem and Administrators, inherited by everything inside. Applied at every
// start so rights changed by hand are put back.
Error protectDir(const std::string& dir);

// Writes bytes to path + ".tmp" (mode 0600), renames it over path, flushed as flush says (on
// Windows the disk flush is a write-through replacement). Whatever is at the temporary name (a stale
// file, a link) is unlinked and the file made anew with O_EXCL, never through a link. A failed write
// leaves the previous file in place. One write per path at a time.
Error writeAtomic(const std::string& path, std::string_view bytes, Flush flush = Flush::disk);

// True when err came from a file that does not exist.
bool IsNotExist(const Error& err);

// The sealing of subscription.bin: AES-256-GCM with the machine key at keyPath and a fixed 27-byte
// text as associated data. The blob is nonce, ciphertext and tag, with no header.
// The key is a regular file of 32 bytes, mode 0600 (owner root when running as root); looser rights
// are put back and logged. protect makes a missing key, and replaces a damaged one (wrong size, a
// link, not a file) with a fresh key and a log line: what the old one sealed stays unreadable.
// unprotect never makes or replaces a key: a missing or damaged one is an error.
// On Windows the blob is the system's data protection in machine scope, with the same 27-byte text
// as its entropy, and keyPath is not used.
Result<std::string> protect(std::string_view plain, const std::string& keyPath);
Result<std::string> unprotect(std::string_view blob, const std::string& keyPath);

// Times as written to subscription.bin: RFC 3339 in local time with the zone offset, fractional
// seconds only when not zero; kZeroTime as "0001-01-01T00:00:00Z".
std::string FormatTime(Time t);
Result<Time> ParseTime(std::string_view text);

}  // namespace tervik::service
