#include "app/app.h"

#ifdef _WIN32
#include <process.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "app/servicectl.h"
#include "app/usertext.h"
#include "client/core/subscription.h"
#include "client/ipc/pipe.h"
#include "client/net/http.h"
#include "client/net/localtime.h"

namespace tervik::app {

namespace {

#ifdef _WIN32
constexpr const char* kSeparators = "\\/";
#else
constexpr const char* kSeparators = "/";
#endif

// The fleet document is read from at most this many bytes of the answer.
constexpr size_t kMaxFleet = 16384;

bool isOneOf(const std::string& op, std::initializer_list<const char*> ops) {
  for (const char* o : ops)
    if (op == o) return true;
  return false;
}

std::string localClock(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  net::LocalTime(tt, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int ownPid() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

}  // namespace

std::chrono::milliseconds LimitFor(const std::string& op, const CallLimits& limits) {
  if (isOneOf(op, {"connect", "select", "set_settings", "update_apply", "check", "diag"})) return limits.slow;
  if (isOneOf(op, {"ping", "routes", "refresh", "set_sub", "update_check"})) return limits.medium;
  return limits.fast;
}

core::Json ToJson(const FleetNode& n) {
  core::Json j = core::Json::object();
  j["name"] = n.Name;
  j["state"] = n.State;
  if (!n.Title.empty()) j["title"] = n.Title;
  return j;
}

std::vector<FleetNode> ParseFleet(std::string_view text) {
  // The size cap keeps the nesting bounded too: 16 KiB of brackets is a depth nlohmann's parser
  // handles without trouble.
  if (text.size() > kMaxFleet) return {};
  auto doc = core::Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto it = doc.find("nodes");
  if (it == doc.end() || !it->is_array()) return {};
  std::vector<FleetNode> out;
  for (const auto& n : *it) {
    FleetNode f;
    if (!n.is_object()) {
      out.push_back(f);
      continue;
    }
    auto str = [&](const char* key, std::string& into) {
      if (auto v = n.find(key); v != n.end() && v->is_string()) into = v->get<std::string>();
    };
    str("name", f.Name);
    str("state", f.State);
    str("title", f.Title);
    out.push_back(std::move(f));
  }
  return out;
}

App::App(AppOptions opt) : opt_(std::move(opt)) {
  hidden_ = opt_.hidden;
  if (!opt_.serviceState) opt_.serviceState = serviceState;
  if (!opt_.runService) opt_.runService = runService;
  if (!opt_.osVersion) opt_.osVersion = winVersion;
  if (!opt_.spawnSelf) {
    opt_.spawnSelf = [](const std::vector<std::string>& args) {
      auto exe = ownExecutable();
      return !exe.empty() && spawnDetached(exe, args);
    };
  }
}

void App::setWindow(Window* w) { window_ = w; }

ipc::Response App::Call(ipc::Request req) {
  auto limit = LimitFor(req.Op, opt_.limits);
  req.Window = opt_.version;
  // A fresh context: the limit is the op's own, whoever asked.
  auto ctx = net::Context::Background().WithTimeout(limit);
  auto res = ipc::Call(ctx, req, opt_.socketPath.empty() ? ipc::kSocketPath : opt_.socketPath);
  ctx.cancel();  // frees the context's timer now rather than at the limit
  if (res.ok()) return forPage(std::move(res).value());
  auto err = res.error();
  std::string text = err.Is(ipc::ErrNoService()) ? std::string(ipc::kNoService)
                                                 : "служба не ответила на «" + req.Op + "»: " + err.text();
  {
    net::MutexLock lock(mu_);
    lastErr_ = text;
    lastAt_ = std::chrono::system_clock::now();
  }
  ipc::Response out;
  // Diag keeps the raw cause; the page gets its words.
  out.Error = ForUser(text);
  return out;
}

ipc::Response App::forPage(ipc::Response r) {
  r.Error = ForUser(r.Error);
  if (r.Status) r.Status->Error = ForUser(r.Status->Error);
  for (auto& c : r.Check) c.Result = ForUser(c.Result);
  return r;
}

std::string App::ServiceState() { return ForUser(opt_.serviceState()); }
std::string App::StartService() { return opt_.runService("start"); }
std::string App::StopService() { return opt_.runService("off"); }

std::string App::Diag() {
  auto [err, at] = lastError();
#ifdef _WIN32
  constexpr const char* kSystem = "Windows";
#else
  constexpr const char* kSystem = "Linux";
#endif
  std::string s = fmt::format("tervik: окно {}, {} {}\n", opt_.version, kSystem, opt_.osVersion());
  s += fmt::format("Служба по диспетчеру служб: {}\n", opt_.serviceState());
  if (!err.empty()) s += fmt::format("Последняя ошибка связи со службой ({}): {}\n", localClock(at), err);
  // Only what came from outside is redacted: the fixed command's log path would read as a token.
  s = core::Redact(s);
#ifdef _WIN32
  s += "\nЖурнал службы читается только администратором. PowerShell от администратора:\n";
  s += "Get-Content C:\\ProgramData\\tervik\\logs\\service.log -Tail 150\n";
#else
  s += "\nЖурнал службы читается только администратором. В терминале:\n";
  s += "sudo tail -n 150 /var/lib/tervik/logs/service.log\n";
#endif
  return s;
}

std::vector<FleetNode> App::Fleet() {
  if (opt_.makerURL.empty()) return {};
  net::ClientOptions co;
  co.timeout = opt_.fleetLimit;
  net::Client client(co);
  auto res = client.Get(net::Context::Background(), opt_.makerURL + "/fleet.json", {}, kMaxFleet);
  if (!res.ok() || res->status != 200) return {};
  // A body cut at the cap is not a whole document; parsing what came fails like any other bad one.
  return ParseFleet(res->body);
}

std::vector<procs::Proc> App::Processes() { return procs::Running(opt_.lister); }

std::string App::Browse() { return BrowseChecked().key; }

Browsed App::BrowseChecked() {
  if (!window_) return {};
  return BrowseFile(window_->browse());
}

PlatformInfo App::Platform() const {
#ifdef _WIN32
  return {"windows", opt_.updates};
#else
  return {"linux", opt_.updates};
#endif
}

core::Json ToJson(const PlatformInfo& p) {
  core::Json j = core::Json::object();
  j["os"] = p.os;
  j["updates"] = p.updates;
  return j;
}

Browsed BrowseFile(const std::string& path) {
  if (path.empty()) return {};
  if (auto key = BrowseKey(path); !key.empty()) return {key, ""};
  // The name is the user's own, but bounded: a path can be as long as the system allows.
  std::string name = path.substr(path.find_last_of(kSeparators) + 1);
  name = CutText(name, 80);
  std::string why;
#ifdef _WIN32
  // Windows programs are .exe files; a dialog filtered to them still lets the user type any name.
  namespace fs = std::filesystem;
  std::error_code ec;
  auto st = fs::status(fs::u8path(path), ec);
  if (ec || !fs::exists(st)) why = "его больше нет";
  else if (fs::is_directory(st)) why = "это папка";
  else why = "это не файл .exe";
  return {"", "«" + name + "» не программа: " + why + ". Выбери файл .exe"};
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) why = "его больше нет";
  else if (S_ISDIR(st.st_mode)) why = "это папка";
  else if (!S_ISREG(st.st_mode)) why = "это не обычный файл";
  else why = "у файла нет права на запуск";
  return {"", "«" + name + "» не программа: " + why + ". Выбери исполняемый файл"};
#endif
}

std::string BrowseKey(const std::string& path) {
  if (path.empty()) return "";
  if (auto key = core::AppKey(path); !key.empty()) return key;
#ifdef _WIN32
  return "";
#else
  // Linux programs carry no ".exe", and the settings keep a full path only for one that does: an
  // executable file is chosen by its process name, the form the engine's process rule matches.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return "";
  return core::AppKey(path.substr(path.rfind('/') + 1));
#endif
}

bool App::Copy(const std::string& text) { return window_ && window_->copy(text); }

void App::Open(const std::string& url) {
  if (!window_) return;
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return;
  window_->openURL(url);
}

void App::Show() {
  {
    net::MutexLock lock(mu_);
    hidden_ = false;
  }
  if (!window_) return;
  window_->present();
  window_->emit("visible", true);
}

void App::Hide() {
  {
    net::MutexLock lock(mu_);
    hidden_ = true;
  }
  if (!window_) return;
  window_->hide();
  window_->emit("visible", false);
}

void App::Quit() {
  {
    net::MutexLock lock(mu_);
    quitting_ = true;
  }
  if (window_) window_->quit();
}

void App::Restart() {
  std::vector<std::string> args{"--after", std::to_string(ownPid())};
  if (hidden()) args.push_back("--tray");
  args.insert(args.end(), opt_.keepArgs.begin(), opt_.keepArgs.end());
  if (opt_.spawnSelf(args)) Quit();
}

bool App::hidden() const {
  net::MutexLock lock(mu_);
  return hidden_;
}

bool App::quitting() const {
  net::MutexLock lock(mu_);
  return quitting_;
}

std::pair<std::string, std::chrono::system_clock::time_point> App::lastError() const {
  net::MutexLock lock(mu_);
  return {lastErr_, lastAt_};
}

}  // namespace tervik::app
