#include "app/tray_view.h"

#include "client/ipc/pipe.h"
#include "client/net/task.h"

namespace tervik::app {

namespace {

// A server's title without its leading flag (regional indicators, U+1F1E6..U+1F1FF, four bytes
// each in UTF-8), which a menu would show as two letters or a box.
std::string withoutFlag(const std::string& title) {
  size_t i = 0;
  while (i + 4 <= title.size() && static_cast<unsigned char>(title[i]) == 0xF0 &&
         static_cast<unsigned char>(title[i + 1]) == 0x9F && static_cast<unsigned char>(title[i + 2]) == 0x87 &&
         static_cast<unsigned char>(title[i + 3]) >= 0xA6 && static_cast<unsigned char>(title[i + 3]) <= 0xBF)
    i += 4;
  size_t b = title.find_first_not_of(' ', i), e = title.find_last_not_of(' ');
  return b == std::string::npos ? "" : title.substr(b, e - b + 1);
}

// A menu line is one line of a narrow menu: a title from the subscription is cut at a character's
// edge, with an ellipsis.
std::string capped(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  return text.substr(0, cut) + "…";
}

std::string connectedLine(const ipc::Status& st) {
  std::string line = "Подключён";
  if (!st.Current) return line;
  std::string name = capped(withoutFlag(st.Current->Title), 120);
  if (!name.empty()) line += " · " + name;
  if (!st.Current->Proto.empty()) line += " · " + capped(st.Current->Proto, 40);
  return line;
}

}  // namespace

TrayView TrayViewFor(const net::Result<ipc::Response>& answer) {
  if (!answer.ok()) return {"off", "tervik: служба не отвечает", "Подключить", "tervik-error", "Служба не отвечает"};
  std::string state = answer->Status ? answer->Status->State : "off";
  if (state == "on") return {state, "tervik: подключён", "Отключить", "tervik-on", connectedLine(*answer->Status)};
  if (state == "connecting") return {state, "tervik: подключаюсь", "Отключить", "tervik-connecting", "Подключаюсь…"};
  if (state == "error") return {state, "tervik: ошибка", "Подключить", "tervik-error", "Ошибка подключения"};
  return {state, "tervik: выключен", "Подключить", "tervik-off", "Выключен"};
}

std::string ToggleOp(const std::string& state) {
  return state == "on" || state == "connecting" ? "disconnect" : "connect";
}

TrayPoll::TrayPoll(std::string socket, Show show, Send send, Timings t)
    : socket_(socket.empty() ? ipc::kSocketPath : std::move(socket)),
      show_(std::move(show)),
      send_(std::move(send)),
      timings_(t) {}

void TrayPoll::Start() {
  thread_ = net::Start("опрос трея", [this] { loop(); });
}

void TrayPoll::Stop() {
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
}

void TrayPoll::Toggle() {
  ipc::Request r;
  {
    net::MutexLock lock(mu_);
    r.Op = ToggleOp(state_);
  }
  net::Go("переключатель трея", [send = send_, r] { send(r); });
}

void TrayPoll::loop() {
  while (!stop_.done()) {
    ipc::Request req;
    req.Op = "status";
    auto ctx = stop_.WithTimeout(timings_.limit);
    auto res = ipc::Call(ctx, req, socket_);
    ctx.cancel();
    if (stop_.done()) break;
    TrayView v = TrayViewFor(res);
    {
      net::MutexLock lock(mu_);
      state_ = v.state;
    }
    show_(v);
    stop_.sleep(timings_.every);
  }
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
  u16(0);             // reserved
  u16(1);             // type: icon
  u16(1);             // one image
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
