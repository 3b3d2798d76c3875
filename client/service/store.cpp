// The records of the data directory and their files. The operating-system side (directory rights,
// atomic writes, the sealing key) is in store_linux.cpp.
#include "client/service/store.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "client/core/json.h"
#include "client/core/outbound_check.h"
#include "client/net/localtime.h"
#include "client/net/sync.h"
#include "client/net/text.h"

namespace tervik::service {
namespace {

using core::Json;

constexpr const char* kSettingsFile = "settings.json";
// MaxFileSize compares against this same name to grant the 64 MiB read cap. Under another name the
// file would fall to the 4 MiB cap, and a large subscription would be refused on reading.
constexpr const char* kSecretFile = "subscription.bin";
constexpr const char* kSessionFile = "session.json";
constexpr const char* kStateFile = "state.json";

// Dump of {"sub", "profiles", "updated"}, written straight from the records: the outbounds are
// already compact text, and a tree of thousands of them would cost more than the file.
std::string secretText(const secret& s) {
  std::string out;
  // An estimate that spares regrowth of the buffer, not a limit. A profile with a 10-byte name, a
  // 20-byte title and a 300-byte stored outbound adds 160 + 10 + 20 + 300 = 490 bytes; if escaping
  // makes the text longer, the string grows as usual.
  size_t guess = 64 + s.Sub.size();
  for (const auto& p : s.Profiles) guess += 160 + p.Name.size() + p.Title.size() + p.Outbound.StoredSize();
  out.reserve(guess);
  out.append(R"({"sub":)");
  core::AppendJsonString(out, s.Sub);
  out.append(R"(,"profiles":[)");
  for (size_t i = 0; i < s.Profiles.size(); ++i) {
    if (i != 0) out.push_back(',');
    core::AppendJson(out, s.Profiles[i]);
  }
  out.append(R"(],"updated":)");
  core::AppendJsonString(out, FormatTime(s.Updated));
  out.push_back('}');
  return out;
}

// Decodes what it can; the first field of the wrong kind is reported, the others still decode.
Error decodeSecret(const Json& j, secret& s) {
  if (!j.is_object()) return Error::New("подписка: запись не является объектом JSON");
  Error first;
  // Keeps the first complaint and ignores later ones, so with a wrong "sub" and a wrong "updated"
  // the caller hears about "sub". A null or absent field is no complaint and leaves the member of
  // s as it was.
  auto note = [&](const char* key) {
    if (first.ok()) first = Error::New(fmt::format("подписка: поле \"{}\" неверного типа", key));
  };
  if (auto it = j.find("sub"); it != j.end() && !it->is_null()) {
    if (it->is_string()) s.Sub = it->get<std::string>();
    else note("sub");
  }
  if (auto it = j.find("profiles"); it != j.end() && !it->is_null()) {
    if (it->is_array()) {
      for (const auto& e : *it) {
        // Appends without clearing, so s should arrive with an empty list. One bad element costs
        // that element alone; its neighbours are still kept.
        if (e.is_object()) s.Profiles.push_back(core::ProfileFromJson(e));
        else note("profiles");
      }
    } else {
      note("profiles");
    }
  }
  if (auto it = j.find("updated"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      note("updated");
    } else if (auto t = ParseTime(it->get<std::string>())) {
      s.Updated = *t;
    } else {
      // Updated is left untouched here, so a fresh record still says "never" when its time cannot
      // be parsed.
      if (first.ok()) first = Error::Wrap("подписка: поле \"updated\"", t.error());
    }
  }
  return first;
}

// A reader for subscription.bin as secretText writes it, byte for byte: every profile's fields in
// their order, texts without escapes, the outbound in the compact form Dump writes. Such a file
// reads many times faster than through a tree. Anything else (an older or edited file, a name
// with a quote, an outbound with a fraction) makes it give up, and the general reader takes the
// whole file.
class StoredReader {
 public:
  explicit StoredReader(std::string_view text) : t_(text) {}

  bool read(secret& s) {
    std::string updated;
    if (!lit(R"({"sub":)") || !str(s.Sub) || !lit(R"(,"profiles":[)")) return false;
    if (!lit("]")) {
      do {
        s.Profiles.emplace_back();
        if (!profile(s.Profiles.back())) return false;
      } while (lit(","));
      if (!lit("]")) return false;
    }
    if (!lit(R"(,"updated":)") || !str(updated) || !lit("}") || i_ != t_.size()) return false;
    auto t = ParseTime(updated);
    if (!t) return false;
    s.Updated = *t;
    return true;
  }

 private:
  bool lit(std::string_view w) {
    // Most tries fail at the first byte: no call for those.
    if (i_ >= t_.size() || t_[i_] != w[0] || t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // A text without escapes or control bytes, valid UTF-8, as its bytes.
  bool str(std::string& out) {
    std::string_view v;
    if (!rawStr(v)) return false;
    out.assign(v);
    return true;
  }

  bool rawStr(std::string_view& out) {
    if (!lit("\"")) return false;
    const size_t from = i_;
    bool ascii = true;
    for (; i_ < t_.size() && t_[i_] != '"'; ++i_) {
      auto b = static_cast<unsigned char>(t_[i_]);
      if (b < 0x20 || b == '\\') return false;
      ascii = ascii && b < 0x80;
    }
    if (i_ == t_.size()) return false;
    out = t_.substr(from, i_ - from);
    ++i_;
    return ascii || net::ValidUTF8(out) == out;
  }

  bool integer(int& out) {
    const size_t from = i_;
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    const size_t digits = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    const size_t n = i_ - digits;
    // Leading zeros are not JSON, and Dump writes -0 as 0.
    if (n == 0 || n > 9 || (t_[digits] == '0' && (n > 1 || digits != from))) return false;
    out = std::stoi(std::string(t_.substr(from, i_ - from)));
    return true;
  }

  bool profile(core::Profile& p) {
    if (!lit(R"({"id":)") || !str(p.ID) || !lit(R"(,"name":)") || !str(p.Name) || !lit(R"(,"title":)") ||
        !str(p.Title) || !lit(R"(,"proto":)") || !str(p.Proto) || !lit(R"(,"scheme":)") || !str(p.Scheme) ||
        !lit(R"(,"host":)") || !str(p.Host) || !lit(R"(,"port":)") || !integer(p.Port) || !lit(R"(,"exit":)")) {
      return false;
    }
    if (lit("true")) {
      p.Exit = true;
    } else if (!lit("false")) {
      return false;
    }
    if (lit(R"(,"unusable":)") && !str(p.Unusable)) return false;
    if (lit(R"(,"outbound":)")) {
      const size_t from = i_;
      if (!value(0) || t_[from] != '{') return false;
      std::string_view text = t_.substr(from, i_ - from);
      p.Outbound.SetCompact(text);
      // A subscription stored before the check is checked as it is read; that needs the value.
      if (p.Unusable.empty() && !core::CheckCompact(text, p.Unusable)) {
        auto j = core::ParseBounded(text);
        if (!j.ok()) return false;
        p.Unusable = core::CheckOutbound(*j);
      }
    }
    return lit("}");
  }

  // One compact value as Dump writes it: integers only, no blanks, no escapes, no key twice in an
  // object (the general reader keeps one of them), nesting within what the general reader takes.
  bool value(size_t depth) {
    if (depth > core::kMaxJsonDepth - 4 || i_ >= t_.size()) return false;
    std::string_view v;
    switch (t_[i_]) {
      case '"':
        return rawStr(v);
      case '{': {
        ++i_;
        if (lit("}")) return true;
        // Outbound objects hold a few keys; a long one is left to the general reader rather than
        // compared key by key.
        std::array<std::string_view, 32> keys;
        size_t n = 0;
        do {
          if (!rawStr(v) || !lit(":") || !value(depth + 1)) return false;
          if (n == keys.size() || std::find(keys.begin(), keys.begin() + n, v) != keys.begin() + n) return false;
          keys[n++] = v;
        } while (lit(","));
        return lit("}");
      }
      case '[':
        ++i_;
        if (lit("]")) return true;
        do {
          if (!value(depth + 1)) return false;
        } while (lit(","));
        return lit("]");
      case 't':
        return lit("true");
      case 'f':
        return lit("false");
      case 'n':
        return lit("null");
      default: {
        int unused = 0;
        return integer(unused);
      }
    }
  }

  std::string_view t_;
  size_t i_ = 0;
};

// Folds a failed read and malformed JSON into one null value. Callers need a single is_object()
// test to fall back to an empty record, and cannot tell the two failures apart.
Json parse(const Result<std::string>& text) {
  if (!text) return Json();
  auto j = core::ParseBounded(*text);
  return j.ok() ? std::move(*j) : Json();
}

}  // namespace

std::string Store::path(std::string_view name) const {
  // An empty Dir yields the bare name, which the system resolves against the working directory.
  // "/d" and "/d/" both give "/d/state.json", so the locks keyed by path text agree for the two
  // spellings.
  if (Dir.empty() || Dir.back() == '/') return Dir + std::string(name);
  return Dir + "/" + std::string(name);
}

core::Settings Store::Settings() const {
  core::Settings s = core::DefaultSettings();
  if (auto text = Read(kSettingsFile)) core::DecodeSettings(*text, s);
  // Runs on the bare defaults too, so callers get normalised settings whether or not the file
  // could be read or decoded.
  core::Normalize(s);
  return s;
}

Error Store::SaveSettings(const core::Settings& s) const { return Write(kSettingsFile, core::SettingsFileJSON(s)); }

std::pair<secret, Error> Store::Secret() const {
  auto blob = Read(kSecretFile);
  if (!blob) {
    if (IsNotExist(blob.error())) return {secret{}, Error()};
    return {secret{}, blob.error()};
  }
  auto plain = unprotect(*blob, KeyPath);
  if (!plain) return {secret{}, plain.error()};
  if (secret fast; StoredReader(*plain).read(fast)) {
    fast.Profiles.shrink_to_fit();
    return {std::move(fast), Error()};
  }
  // Profile by profile: a tree of the whole list would cost many times the list itself, and the
  // heap it leaves behind is not given back whole.
  std::vector<core::Profile> profiles;
  auto j = core::ParseBoundedStreaming(
      *plain, "profiles", [&] { profiles.clear(); }, [&](Json&& e) { profiles.push_back(core::ProfileFromJson(e)); });
  if (!j.ok()) return {secret{}, Error::New("подписка: расшифрованные данные не являются JSON")};
  secret s;
  Error err = decodeSecret(*j, s);
  // The list's objects were taken out as they were read; what decodeSecret saw of it are the
  // elements of the wrong kind.
  if (auto it = j->find("profiles"); it != j->end() && it->is_array()) {
    profiles.shrink_to_fit();
    s.Profiles = std::move(profiles);
  }
  return {std::move(s), err};
}

Error Store::SaveSecret(const secret& s) const {
  auto blob = protect(secretText(s), KeyPath);
  if (!blob) return blob.error();
  return Write(kSecretFile, *blob);
}

core::Session Store::Session() const {
  Json j = parse(Read(kSessionFile));
  return j.is_object() ? core::SessionFromJson(j) : core::Session{};
}

Error Store::SaveSession(const core::Session& s) const {
  return Write(kSessionFile, core::Dump(core::ToJson(s)), Flush::none);
}

state Store::State() const {
  state st;
  Json j = parse(Read(kStateFile));
  if (!j.is_object()) return st;
  if (auto t = j.find("tunnel"); t != j.end()) sysnet::from_json(*t, st.Tunnel);
  auto it = j.find("routes");
  if (it == j.end() || !it->is_array()) return st;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    sysnet::Added a;
    sysnet::from_json(e, a);
    st.Routes.push_back(std::move(a));
  }
  return st;
}

Error Store::SaveState(const state& s) const {
  Json j = Json::object();
  if (s.Routes.empty()) {
    j["routes"] = nullptr;
  } else {
    Json list = Json::array();
    for (const auto& a : s.Routes) {
      Json e;
      sysnet::to_json(e, a);
      list.push_back(std::move(e));
    }
    j["routes"] = std::move(list);
  }
  if (!s.Tunnel.empty()) {
    Json t;
    sysnet::to_json(t, s.Tunnel);
    j["tunnel"] = std::move(t);
  }
  return Write(kStateFile, core::Dump(j), Flush::none);
}

Error Store::Write(std::string_view name, std::string_view bytes, Flush flush) const {
  return writeAtomic(path(name), bytes, flush);
}

// Local time with its offset, as Go's time.Time marshals a time.Now() value.
std::string FormatTime(Time t) {
  using namespace std::chrono;
  // Handled before any zone conversion, so "never" has one spelling in every time zone, and
  // ParseTime turns it back into exactly kZeroTime.
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  // Rounds down, not toward zero, so the fraction is never negative: 0.25 s before 1970 becomes
  // second -1 plus 750000 microseconds.
  auto secs = floor<seconds>(t);
  auto micros = (t - secs).count();
  std::time_t tt = std::time_t(secs.time_since_epoch().count());
  std::tm tm{};
  long off = 0;
  if (!net::LocalTime(tt, &tm, &off)) net::UtcTime(tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros != 0) {
    // Padding to six digits must come before the zeros are stripped: 50000 microseconds become
    // "050000", then "05", giving ".05". Without the padding it would read ".5".
    std::string frac = fmt::format("{:06d}", micros);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    // The sign is taken off first so that division works on a positive number: -12600 gives a =
    // 12600, 3 hours and 210 % 60 = 30 minutes, written "-03:30".
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
  }
  return out;
}

Result<Time> ParseTime(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return Error::New(fmt::format("время {} не в формате RFC 3339", net::Quote(s))); };
  auto digits = [&](size_t at, size_t n, int& v) {
    if (at + n > s.size()) return false;
    v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!digits(0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, m) || s[16] != ':' ||
      !digits(17, 2, sec)) {
    return bad();
  }
  year_month_day ymd{year{Y}, month{unsigned(M)}, day{unsigned(D)}};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return bad();
  size_t i = 19;
  int64_t micros = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      micros += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int64_t off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  Time t = time_point_cast<microseconds>(sys_days{ymd}) + hours{h} + minutes{m} + seconds{sec} - seconds{off} +
           microseconds{micros};
  return t;
}

namespace {

constexpr const char* kReportsFile = "reports.jsonl";

// One lock per queue file, held across each read-modify-write of it; never freed.
net::Mutex& queueLock(const std::string& path) {
  static net::KeyedMutex locks;
  return locks.of(path);
}

// An emptied queue is no file at all; one already gone is no error.
Error removeQueue(const std::string& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    return Error::New(fmt::format("удаление {}: {}", p, std::strerror(errno)));
  }
  return {};
}

}  // namespace

std::string Store::Reports() const {
  // Takes no lock, which lets PushReport and DropReports call it while holding the queue's
  // non-recursive mutex. A failed read looks the same as an empty queue.
  auto r = Read(kReportsFile);
  return r.ok() ? *r : std::string();
}

Error Store::KeepReports(std::string_view keep) const {
  net::MutexLock lk(queueLock(path(kReportsFile)));
  if (!keep.empty()) return Write(kReportsFile, keep);
  return removeQueue(path(kReportsFile));
}

Error Store::PushReport(const core::Report& r) const {
  net::MutexLock lk(queueLock(path(kReportsFile)));
  std::string q = core::AppendReport(Reports(), r);
  return Write(kReportsFile, q, Flush::file);
}

Error Store::DropReports(std::string_view sent) const {
  std::string p = path(kReportsFile);
  std::string rest;
  {
    net::MutexLock lk(queueLock(p));
    rest = core::Unsent(Reports(), sent);
    if (!rest.empty()) return Write(kReportsFile, rest);
    return removeQueue(p);
  }
}

}  // namespace tervik::service
