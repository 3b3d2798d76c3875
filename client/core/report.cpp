#include "client/core/report.h"

#include <re2/re2.h>

#include "client/core/subscription.h"
#include "client/core/url.h"
#include "client/net/text.h"

namespace tervik::core {

Json ToJson(const Report& r) {
  Json j = Json::object();
  j["t"] = r.T;
  j["v"] = r.V;
  if (!r.Win.empty()) j["win"] = r.Win;
  j["kind"] = r.Kind;
  if (!r.State.empty()) j["state"] = r.State;
  if (!r.Profile.empty()) j["profile"] = r.Profile;
  if (!r.Proto.empty()) j["proto"] = r.Proto;
  if (r.Auto) j["auto"] = true;
  if (r.Ping != 0) j["ping"] = r.Ping;
  j["ok"] = r.OK;
  if (!r.Err.empty()) j["err"] = r.Err;
  if (!r.Mode.empty()) j["mode"] = r.Mode;
  if (!r.Presets.empty()) j["presets"] = r.Presets;
  if (!r.Apps.empty()) j["apps"] = r.Apps;
  if (r.Ru) j["ru"] = true;
  if (!r.Where.empty()) j["where"] = r.Where;
  if (!r.Plain.empty()) j["plain"] = r.Plain;
  return j;
}

std::string ReportLine(const Report& r) { return Dump(ToJson(r)); }

Report Clean(Report r) {
  r.Err = Redact(r.Err);
  r.Where = Redact(r.Where);
  r.Plain = Redact(r.Plain);
  r.Profile = Redact(r.Profile);
  r.Apps = AppBases(r.Apps);
  return r;
}

std::vector<std::string> AppBases(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& raw : paths) {
    std::string p = raw;
    for (char& c : p) {
      if (c == '\\') c = '/';
    }
    // The last element, as a path's base name reads it.
    std::string base;
    size_t end = p.find_last_not_of('/');
    if (p.empty()) {
      base = ".";
    } else if (end == std::string::npos) {
      base = "/";
    } else {
      size_t start = p.find_last_of('/', end);
      base = p.substr(start == std::string::npos ? 0 : start + 1, start == std::string::npos ? end + 1 : end - start);
    }
    if (base.size() >= 4) {
      std::string tail = net::ToLower(base.substr(base.size() - 4));
      if (tail == ".exe") base.resize(base.size() - 4);
    }
    if (base.empty() || base == "." || base == "/") continue;
    out.push_back(std::move(base));
  }
  return out;
}

std::string SubID(std::string_view link) {
  auto u = ParseURL(net::TrimSpace(link));
  if (!u.ok() || u->host.empty() || u->scheme != "https") return "";
  std::string_view path = u->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view seg = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (seg.size() < 6 || seg.size() > 80) return "";
  // Letters and decimal digits of every script (UTF-8; a broken byte matches neither).
  static const RE2 re("[\\p{L}\\p{Nd}_-]+");
  if (!RE2::FullMatch(re2::StringPiece(seg.data(), seg.size()), re)) return "";
  return std::string(seg);
}

std::string AppendReport(std::string queue, const Report& r) {
  queue += ReportLine(Clean(r));
  queue += '\n';
  return TrimQueue(queue);
}

std::string TrimQueue(std::string_view queue) {
  if (queue.size() <= kReportQueueCap) return std::string(queue);
  size_t from = queue.size() - kReportQueueCap;
  // A line starts at `from` when the byte before it ends a line.
  size_t nl = queue.find('\n', from - 1);
  if (nl == std::string_view::npos || nl + 1 >= queue.size()) return "";
  return std::string(queue.substr(nl + 1));
}

ReportBatch TakeBatch(std::string_view queue) {
  if (queue.size() <= kReportBatch) return {std::string(queue), ""};
  std::string_view head = queue.substr(0, kReportBatch);
  size_t nl = head.rfind('\n');
  size_t cut = nl == std::string_view::npos ? kReportBatch : nl + 1;
  return {std::string(queue.substr(0, cut)), std::string(queue.substr(cut))};
}

std::string Unsent(std::string_view now, std::string_view sent) {
  if (sent.empty()) return std::string(now);
  // The cap drops whole lines from the front, so a surviving part of the batch is a tail of it
  // that starts at one of its line starts and sits at the very start of `now`.
  for (size_t p = 0; p < sent.size();) {
    std::string_view tail = sent.substr(p);
    if (now.substr(0, tail.size()) == tail) return std::string(now.substr(tail.size()));
    size_t nl = sent.find('\n', p);
    if (nl == std::string_view::npos) break;
    p = nl + 1;
  }
  return std::string(now);
}

bool QueueBlank(std::string_view queue) { return net::TrimSpace(queue).empty(); }

}  // namespace tervik::core
