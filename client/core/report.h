// Event reports: the record, its cleaning before it leaves the machine, the subscription identifier
// it is tagged with, and the cuts of the queue file (its cap and the upload batch). Pure; safe on
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/json.h"

namespace tervik::core {

// The queue file never grows past this many bytes.
inline constexpr size_t kReportQueueCap = 204800;
// One upload sends at most this many bytes.
inline constexpr size_t kReportBatch = 32768;

// JSON keys in field order; "t", "v", "kind" and "ok" always, every other one only when not empty:
// t, v, win, kind, state, profile, proto, auto, ping, ok, err, mode, presets, apps, ru, where, plain.
struct Report {
  int64_t T = 0;        // Unix seconds
  std::string V;        // program version
  std::string Win;      // system version numbers joined by dots
  std::string Kind;     // start, connect, fail, off, update, health, routes, settings
  std::string State;    // off, connecting, on, error
  std::string Profile;  // title of the profile in use
  std::string Proto;    // its protocol
  bool Auto = false;    // chosen automatically
  int64_t Ping = 0;     // latency of the profile in use, ms
  bool OK = false;      // no error text
  std::string Err;
  std::string Mode;
  std::vector<std::string> Presets;
  std::vector<std::string> Apps;  // base names without ".exe"
  bool Ru = false;
  std::string Where;  // where tunnelled traffic comes out
  std::string Plain;  // where direct traffic comes out

  friend bool operator==(const Report&, const Report&) = default;
};

Json ToJson(const Report& r);
// One compact JSON line without the line feed.
std::string ReportLine(const Report& r);

// A copy with Err, Where, Plain and Profile redacted (in that order) and Apps cut to base names.
Report Clean(Report r);

// Base names of program paths (backslashes read as "/"), ".exe" in any case dropped; names that
// come out empty, "." or "/" are left out.
std::vector<std::string> AppBases(const std::vector<std::string>& paths);

// The last path segment of an https subscription link when it is 6 to 80 bytes of letters, digits
// (any script), "-" and "_"; otherwise "".
std::string SubID(std::string_view link);

// The queue after appending the cleaned report as one line, cut to the cap.
std::string AppendReport(std::string queue, const Report& r);

// The queue cut to kReportQueueCap by dropping its oldest lines: it keeps everything from the first
// line start at or after (length - cap), or nothing when no line starts there.
std::string TrimQueue(std::string_view queue);

// What one upload sends and what stays: all of a queue of at most kReportBatch bytes; otherwise the
// whole lines within the first kReportBatch bytes, or exactly kReportBatch bytes when they hold no
// line feed.
struct ReportBatch {
  std::string send;
  std::string rest;
};
ReportBatch TakeBatch(std::string_view queue);

// What stays of the queue `now` after the batch `sent` (read from an earlier state of it) was
// taken: reports queued during the upload are kept. When `now` begins with `sent`, the rest; when the
// cap has since dropped the start of the batch, what follows its surviving tail; when nothing of the
// batch is left, all of `now`.
std::string Unsent(std::string_view now, std::string_view sent);

// Whether the queue holds nothing to send (only white space).
bool QueueBlank(std::string_view queue);

}  // namespace tervik::core
