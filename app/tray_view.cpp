/*
 * Picks the tray's tooltip and button label for a service answer; ToggleOp then reads the state
 * stored beside them, so the label shown and the operation sent agree.
 */
#include "app/tray_view.h"

namespace tervik::app {

TrayView TrayViewFor(const net::Result<ipc::Response>& answer) {
  if (!answer.ok()) return {"off", "tervik: служба не отвечает", "Подключить"};
  // An answer without Status counts as off.
  std::string state = answer->Status ? answer->Status->State : "off";
  if (state == "on") return {state, "tervik: подключён", "Отключить"};
  if (state == "connecting") return {state, "tervik: подключаюсь", "Отключить"};
  if (state == "error") return {state, "tervik: ошибка", "Подключить"};
  return {state, "tervik: выключен", "Подключить"};
}

std::string ToggleOp(const std::string& state) {
  return state == "on" || state == "connecting" ? "disconnect" : "connect";
}

}  // namespace tervik::app
