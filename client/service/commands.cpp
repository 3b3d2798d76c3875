#include "client/service/commands.h"

#include <cstring>

#include "client/net/text.h"

namespace tervik::service {

HostOptions ParseHostFlags(int argc, const char* const* argv, int first) {
  HostOptions o;
  for (int i = first; i + 1 < argc; ++i) {
    std::string_view w = argv[i];
    std::string* dst = nullptr;
    if (w == "--data") dst = &o.dataDir;
    if (w == "--socket") dst = &o.socketPath;
    if (w == "--key") dst = &o.keyPath;
    if (dst) *dst = argv[++i];
  }
  return o;
}

int Main(int argc, const char* const* argv, const System& sys, std::ostream& out,
         std::ostream& err) {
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
    HostOptions opt = ParseHostFlags(argc, argv, 2);
    opt.timings = sys.timings;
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
