// What the tray shows for one answer of its status poll, and what its toggle sends.
#pragma once

#include <string>
#include <string_view>

#include "client/ipc/messages.h"
#include "client/net/error.h"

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

// A one-image ICO file around a 64x64 PNG: the 6-byte header, one 16-byte directory entry, the PNG
// unchanged at offset 22.
std::string IcoFromPng(std::string_view png);

}  // namespace tervik::app
