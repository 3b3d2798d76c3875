#include "client/service/commands.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "client/net/text.h"

namespace tervik::service {

namespace {

// "300ms" or "2s": a positive whole number of milliseconds or seconds.
std::optional<net::Duration> parseLimit(std::string_view w) {
  size_t digits = 0;
  while (digits < w.size() && digits < 9 && w[digits] >= '0' && w[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  long long v = std::stoll(std::string(w.substr(0, digits)));
  std::string_view unit = w.substr(digits);
  if (v <= 0) return std::nullopt;
  if (unit == "ms") return std::chrono::milliseconds(v);
  if (unit == "s") return std::chrono::seconds(v);
  return std::nullopt;
}

}  // namespace

HostOptions ParseHostFlags(int argc, const char* const* argv, int first, const Timings& timings) {
  HostOptions o;
  o.timings = timings;
  for (int i = first; i + 1 < argc; ++i) {
    std::string_view w = argv[i];
    std::string* dst = nullptr;
    if (w == "--data") dst = &o.dataDir;
    if (w == "--socket") dst = &o.socketPath;
    if (w == "--key") dst = &o.keyPath;
    if (w == "--ca") dst = &o.extraCAFile;
    if (w == "--endpoints") dst = &o.endpointsFile;
    if (w == "--maker") dst = &o.makerHost;
    if (dst) {
      *dst = argv[++i];
    } else if (w == "--stop-limit") {
      if (auto d = parseLimit(argv[++i])) o.timings.stop = *d;
    } else if (w == "--stall-stop") {
      std::string_view v = argv[++i];
      if (v == "loop") o.stallStop = StallStop::loop;
      if (v == "requests") o.stallStop = StallStop::requests;
    } else if (w == "--engine") {
      o.engine = {argv[++i]};
    } else if (w == "--engine-arg") {
      // An argument with no program before it has nothing to belong to.
      std::string arg = argv[++i];
      if (!o.engine.empty()) o.engine.push_back(std::move(arg));
    }
  }
  return o;
}

int Main(int argc, const char* const* argv, const System& sys, std::ostream& out, std::ostream& err) {
  if (argc < 2) {
    if (sys.startedBySystemd && sys.startedBySystemd()) {
      HostOptions opt;
      opt.timings = sys.timings;
      // systemd has the journal; the error is already in the service log when it could be opened.
      return sys.serve(opt, true).ok() ? 0 : 1;
    }
    err << kNotByHand << "\n";
    return 1;
  }
  // Only the first word counts; later words are ignored (except the path flags of "debug").
  std::string word = argv[1];
  if (word == "install") return install(sys, out, err);
  if (word == "uninstall") return uninstall(sys, out, err);
  if (word == "start" || word == "stop" || word == "off") return elevated(sys, word, out, err);
  if (word == "debug") {
    HostOptions opt = ParseHostFlags(argc, argv, 2, sys.timings);
    opt.localSubscriptions = true;
    if (net::Error e = sys.serve(opt, false); !e.ok()) {
      err << e.text() << "\n";
      return 1;
    }
    return 0;
  }
  err << "неизвестная команда " << net::Quote(word) << "\n";
  return 1;
}

}  // namespace tervik::service
