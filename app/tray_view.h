// What the tray shows for one answer of its status poll, what its toggle sends, and the poll itself.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "client/ipc/messages.h"
#include "client/net/context.h"
#include "client/net/error.h"
#include "client/net/sync.h"

namespace tervik::app {

struct TrayView {
  std::string state;     // the state kept for the toggle: the status's, or "off"
  std::string tooltip;   // "tervik: ..."
  std::string toggle;    // "Подключить" or "Отключить"
  std::string icon;      // the picture's name: "tervik-off", "tervik-connecting", "tervik-on", "tervik-error"
  std::string headline;  // the menu's first line: the state, and the server while connected
  friend bool operator==(const TrayView&, const TrayView&) = default;
};

TrayView TrayViewFor(const net::Result<ipc::Response>& answer);
// "disconnect" while the tunnel is on or coming up, else "connect".
std::string ToggleOp(const std::string& state);

// The tray's status poll and its toggle, the same on every system; the platform draws. A thread
// asks the service at `socket` for its status every 2 s (each call bounded at 3 s) and gives each
// answer's view to `show` on that thread: the platform moves it to its main thread. Toggle sends
// what the last answer calls for through `send`, on a thread of its own, and may be called from any
// thread. Start and Stop belong to the owner's thread; after Stop `show` is never called again.
class TrayPoll {
 public:
  using Show = std::function<void(const TrayView&)>;
  using Send = std::function<void(const ipc::Request&)>;
  struct Timings {
    std::chrono::milliseconds every{2000};
    std::chrono::milliseconds limit{3000};
  };

  TrayPoll(std::string socket, Show show, Send send, Timings t);
  TrayPoll(std::string socket, Show show, Send send)
      : TrayPoll(std::move(socket), std::move(show), std::move(send), Timings{}) {}
  ~TrayPoll() { Stop(); }
  TrayPoll(const TrayPoll&) = delete;
  TrayPoll& operator=(const TrayPoll&) = delete;

  void Start();
  void Stop();
  void Toggle();

 private:
  void loop();

  const std::string socket_;
  const Show show_;
  const Send send_;
  const Timings timings_;
  net::CancelContext stop_ = net::Context::Background().WithCancel();
  std::thread thread_;  // started and joined by the owner's thread
  net::Mutex mu_;
  std::string state_ GUARDED_BY(mu_) = "off";
};

// A one-image ICO file around a 64x64 PNG: the 6-byte header, one 16-byte directory entry, the PNG
// unchanged at offset 22.
std::string IcoFromPng(std::string_view png);

}  // namespace tervik::app
