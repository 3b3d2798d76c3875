// Placeholder until the Windows service manager side lands: every platform word answers that it is
// not supported, so the program links and its portable parts can be tested.
#include <ostream>

#include "client/service/commands.h"

namespace tervik::service {

namespace {
constexpr const char* kUnsupported = "не поддерживается в этой сборке для Windows";
}

System RealSystem() {
  System s;
  s.run = [](const std::vector<std::string>&, bool) {
    Ran r;
    r.error = net::Error::New(kUnsupported);
    return r;
  };
  s.isRoot = [] { return false; };
  s.exePath = []() -> net::Result<std::string> { return net::Error::New(kUnsupported); };
  s.startedBySystemd = [] { return false; };
  s.exists = [](const std::string&) { return false; };
  s.writeFile = [](const std::string&, const std::string&) { return net::Error::New(kUnsupported); };
  s.removeFile = [](const std::string&) { return net::Error::New(kUnsupported); };
  s.disconnect = [](const net::Context&) {};
  s.removeLeftRoutes = [] {};
  s.serve = [](const HostOptions&, bool) { return net::Error::New(kUnsupported); };
  return s;
}

int install(const System&, std::ostream&, std::ostream& err) {
  err << "install: " << kUnsupported << "\n";
  return 1;
}

int uninstall(const System&, std::ostream&, std::ostream& err) {
  err << "uninstall: " << kUnsupported << "\n";
  return 1;
}

int elevated(const System&, const std::string& word, std::ostream&, std::ostream& err) {
  err << word << ": " << kUnsupported << "\n";
  return 1;
}

}  // namespace tervik::service
