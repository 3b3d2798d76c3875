#include "app/tray_view.h"

namespace tervik::app {

TrayView TrayViewFor(const net::Result<ipc::Response>& answer) {
  if (!answer.ok()) return {"off", "tervik: служба не отвечает", "Подключить"};
  std::string state = answer->Status ? answer->Status->State : "off";
  if (state == "on") return {state, "tervik: подключён", "Отключить"};
  if (state == "connecting") return {state, "tervik: подключаюсь", "Отключить"};
  if (state == "error") return {state, "tervik: ошибка", "Подключить"};
  return {state, "tervik: выключен", "Подключить"};
}

std::string ToggleOp(const std::string& state) {
  return state == "on" || state == "connecting" ? "disconnect" : "connect";
}

std::string IcoFromPng(std::string_view png) {
  std::string out;
  auto u16 = [&](unsigned v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto u32 = [&](size_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  u16(0);  // reserved
  u16(1);  // type: icon
  u16(1);  // one image
  out.push_back(64);  // width
  out.push_back(64);  // height
  out.push_back(0);   // colour count
  out.push_back(0);   // reserved
  u16(1);             // planes
  u16(32);            // bits per pixel
  u32(png.size());
  u32(22);
  out.append(png);
  return out;
}

}  // namespace tervik::app
