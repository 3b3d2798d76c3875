// The GTK side of the program: one window with one web view showing the embedded page, the
// page's channel to the bridge, single instance through GApplication, and the tray.
//
// Threads: GTK runs on the main thread only. Bound methods run on worker threads, one per call;
// whatever they need of GTK is handed to the main loop (and waited for when it gives a result).
#pragma once

#include <string>

#include "app/app.h"
#include "app/args.h"
#include "app/bridge.h"

namespace tervik::app {

// The GApplication identifier: a second start with it shows the first window and ends.
inline constexpr const char* kInstanceID = "tervik.window-8f3b1d2c";
// The page's address; the page's files are served from the embedded bundle under this scheme.
inline constexpr const char* kPageURL = "tervik://app/index.html";

// Runs the program until it quits; the exit code (1 when the shell could not run).
int RunShell(App& app, Bridge& bridge, const Args& args);

// The tray icon with its menu and the status poll behind it (tray_gtk.cpp).
class Tray {
 public:
  virtual ~Tray() = default;
  // Ends the poll and removes the icon; once, however often it is called. Main thread.
  virtual void stop() = 0;
};
// Main thread. socket: the service's socket path ("" for the fixed one).
Tray* StartTray(App& app, const std::string& socket);

}  // namespace tervik::app
