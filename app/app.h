// App: the one object the page talks to. Its methods are what the bridge exposes (bridge.h); the
// window-facing ones go through a Window (the GTK shell in the program, a fake in tests).
//
// Thread contract: every method may be called from any thread, several at once (the page's poll
// runs beside a long connect, the tray calls Call from its own threads). `mu_` guards hidden_,
// quitting_, lastErr_ and lastAt_ and is held only to copy them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/core/json.h"
#include "client/ipc/messages.h"
#include "client/net/context.h"
#include "client/net/sync.h"
#include "client/procs/procs.h"

namespace tervik::app {

// Whole-exchange limits of Call, by op.
struct CallLimits {
  std::chrono::milliseconds slow = std::chrono::seconds(120);   // connect, select, set_settings, ...
  std::chrono::milliseconds medium = std::chrono::seconds(75);  // ping, routes, refresh, ...
  std::chrono::milliseconds fast = std::chrono::seconds(15);    // everything else
};

// The limit for op under limits.
std::chrono::milliseconds LimitFor(const std::string& op, const CallLimits& limits = {});

// One server of the maker's fleet.
struct FleetNode {
  std::string Name;   // "name"
  std::string State;  // "state": "ok", "warn", "down" or anything else
  std::string Title;  // "title", omitted when empty
  friend bool operator==(const FleetNode&, const FleetNode&) = default;
};
core::Json ToJson(const FleetNode& n);
// The "nodes" of a fleet document; empty when text is not such a document.
std::vector<FleetNode> ParseFleet(std::string_view text);

// What the window side does for App. Calls come from App's callers' threads; an implementation
// moves them to its own UI thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual void present() = 0;  // restore if minimised, show, raise
  virtual void hide() = 0;
  virtual void quit() = 0;                                                   // end the program's main loop
  virtual void emit(const std::string& event, const core::Json& value) = 0;  // to the page
  // A program file chosen in the file dialog, "" when cancelled or failed.
  virtual std::string browse() = 0;
  virtual bool copy(const std::string& text) = 0;
  // Opens an http(s) address in the user's browser.
  virtual void openURL(const std::string& url) = 0;
};

struct AppOptions {
  std::string version = "dev";
  std::string socketPath;  // "" for the service's fixed path
  // "https://host" of the maker's web service; "" turns the fleet list off.
  std::string makerURL;
  CallLimits limits;
  std::chrono::milliseconds fleetLimit = std::chrono::seconds(8);
  bool relaunched = false;
  bool hidden = false;  // started with --tray
  bool updates = true;  // the build has an update key (the self-update switch means something)
  // Platform seams; empty means the real ones (servicectl.h).
  std::function<std::string()> serviceState;
  std::function<std::string(const std::string&)> runService;
  std::function<std::string()> osVersion;
  procs::Lister lister;
  // Starts a new copy of the program with these arguments; false when it could not. Empty: the real one.
  std::function<bool(const std::vector<std::string>&)> spawnSelf;
  // Extra arguments a restarted copy keeps (the socket path given on the command line).
  std::vector<std::string> keepArgs;
};

// The settings key of a file chosen in the program dialog: AppKey of the path, or, for an executable
// file without ".exe", AppKey of its name. "" for anything else.
std::string BrowseKey(const std::string& path);

// What the program dialog gave: the key, or why the chosen file cannot be added. Both empty when
// the dialog was cancelled.
struct Browsed {
  std::string key;
  std::string refused;
};
Browsed BrowseFile(const std::string& path);

// The system the window runs on and what its build can do, for the page's texts.
struct PlatformInfo {
  std::string os;  // "linux" or "windows"
  bool updates = true;
};
core::Json ToJson(const PlatformInfo& p);

class App {
 public:
  explicit App(AppOptions opt);

  // The shell's window, set once at start-up before the page can call anything.
  void setWindow(Window* w);

  // One exchange with the service; failures come back as a Response with only Error set.
  ipc::Response Call(ipc::Request req);
  const std::string& Version() const { return opt_.version; }
  bool Relaunched() const { return opt_.relaunched; }
  std::string ServiceState();
  std::string StartService();
  std::string StopService();
  std::string Diag();
  std::vector<FleetNode> Fleet();
  std::vector<procs::Proc> Processes();
  std::string Browse();
  // Browse with the reason a chosen file was refused.
  Browsed BrowseChecked();
  PlatformInfo Platform() const;
  bool Copy(const std::string& text);
  void Open(const std::string& url);

  void Show();
  void Hide();
  void Quit();
  void Restart();

  bool hidden() const;
  bool quitting() const;
  // The last failed call's text and time (for Diag); "" before any failure.
  std::pair<std::string, std::chrono::system_clock::time_point> lastError() const;

  const AppOptions& options() const { return opt_; }

 private:
  // The answer with its failure texts in the words the page shows (the service's log keeps the raw
  // ones).
  static ipc::Response forPage(ipc::Response r);

  AppOptions opt_;
  Window* window_ = nullptr;
  // The shell's thread, the tray's task and its status poll all reach these.
  mutable net::Mutex mu_;
  bool hidden_ GUARDED_BY(mu_) = false;
  bool quitting_ GUARDED_BY(mu_) = false;
  std::string lastErr_ GUARDED_BY(mu_);
  std::chrono::system_clock::time_point lastAt_ GUARDED_BY(mu_){};
};

}  // namespace tervik::app
