/*
 * Turns one JSON message from the page into one call of an App method, and its outcome into a
 * Reply. Invoke checks size, nesting, shape, method name, argument count and argument kinds in
 * that order, and only then runs the entry found in table(), so the entries read their arguments
 * without checking them again. Invoke changes nothing in Bridge and the table is constant once
 * built, so overlapping calls need no lock here.
 */
#include "app/bridge.h"

#include <functional>

#include <fmt/format.h>

#include "client/net/log.h"
#include "client/net/task.h"
#include "client/net/text.h"

namespace tervik::app {

namespace {

using core::Json;

// Requests nest a few levels (a request holding settings); anything deeper is not a real call.
constexpr int kMaxDepth = 32;

enum class Arg { Object, String };

struct Method {
  const char* name;
  // The length is the exact argument count and the order gives the kind at each position; v[0] in
  // an entry relies on both.
  std::vector<Arg> args;
  // Null in an entry that sets refusing, which Invoke prefers and which is given no arguments.
  std::function<Json(App&, const Json& args)> run;
  // For a method that can refuse with a reason: the reason, "" when it did not.
  std::function<std::string(App&, Json& result)> refusing = nullptr;
};

// Starts as an array so that no items give [], where a default Json would give null.
Json list(const auto& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(ToJson(i));
  return out;
}

Json procList(const std::vector<procs::Proc>& ps) {
  Json out = Json::array();
  for (const auto& p : ps) {
    Json j;
    procs::to_json(j, p);
    out.push_back(std::move(j));
  }
  return out;
}

// Built on the first call; the language makes that happen once even when first calls overlap.
const std::vector<Method>& table() {
  static const std::vector<Method> t = {
      {"Call", {Arg::Object}, [](App& a, const Json& v) { return ipc::ToJson(a.Call(ipc::RequestFromJson(v[0]))); }},
      {"Version", {}, [](App& a, const Json&) { return Json(a.Version()); }},
      {"Relaunched", {}, [](App& a, const Json&) { return Json(a.Relaunched()); }},
      {"ServiceState", {}, [](App& a, const Json&) { return Json(a.ServiceState()); }},
      {"StartService", {}, [](App& a, const Json&) { return Json(a.StartService()); }},
      {"StopService", {}, [](App& a, const Json&) { return Json(a.StopService()); }},
      {"Diag", {}, [](App& a, const Json&) { return Json(a.Diag()); }},
      {"Fleet", {}, [](App& a, const Json&) { return list(a.Fleet()); }},
      {"Processes", {}, [](App& a, const Json&) { return procList(a.Processes()); }},
      // A file that is not a program comes back as a refusal whose text says why.
      {"Browse",
       {},
       nullptr,
       [](App& a, Json& out) {
         // A cancelled choice has an empty key and no refusal, so it succeeds with "". On a
         // refusal Invoke drops the key.
         auto b = a.BrowseChecked();
         out = b.key;
         return b.refused;
       }},
      {"Platform", {}, [](App& a, const Json&) { return ToJson(a.Platform()); }},
      {"Copy", {Arg::String}, [](App& a, const Json& v) { return Json(a.Copy(v[0].get<std::string>())); }},
      {"Open",
       {Arg::String},
       [](App& a, const Json& v) {
         a.Open(v[0].get<std::string>());
         return Json();
       }},
      {"Show",
       {},
       [](App& a, const Json&) {
         a.Show();
         return Json();
       }},
      {"Hide",
       {},
       [](App& a, const Json&) {
         a.Hide();
         return Json();
       }},
      {"Quit",
       {},
       [](App& a, const Json&) {
         a.Quit();
         return Json();
       }},
      {"Restart",
       {},
       [](App& a, const Json&) {
         a.Restart();
         return Json();
       }},
  };
  return t;
}

const char* argWord(Arg a) { return a == Arg::Object ? "объект" : "строка"; }

// null is neither kind, so a null argument is refused before an entry can try to convert it.
bool fits(Arg a, const Json& v) { return a == Arg::Object ? v.is_object() : v.is_string(); }

}  // namespace

Bridge::Reply Bridge::Invoke(std::string_view message) {
  auto fail = [](std::string text) { return Reply{false, nullptr, std::move(text)}; };
  if (message.size() > maxMessage_) return fail("вызов окна слишком велик");
  bool deep = false;
  Json msg = Json::parse(
      message,
      [&](int depth, Json::parse_event_t, Json&) {
        // depth counts the containers around an item, so anything inside 33 of them sets the flag.
        // From then on the callback rejects everything, and the rest is not stored.
        if (depth > kMaxDepth) deep = true;
        return !deep;
      },
      false);
  // Tested before the syntax result: text both too deep and unclosed is reported as too deep.
  if (deep) return fail("вызов окна слишком глубоко вложен");
  if (msg.is_discarded() || !msg.is_object()) return fail("вызов окна не читается");
  auto m = msg.find("method");
  if (m == msg.end() || !m->is_string()) return fail("вызов окна без имени метода");
  std::string name = m->get<std::string>();
  Json args = Json::array();
  // Missing and null args both stay the empty list, so {"method":"Version"} is a complete call.
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) {
    if (!a->is_array()) return fail("аргументы вызова окна не списком");
    args = *a;
  }

  const Method* method = nullptr;
  for (const auto& t : table())
    if (name == t.name) method = &t;
  if (!method) return fail("неизвестный метод " + net::Quote(name));
  // Must come before the loop, which indexes method->args by positions in args.
  if (args.size() != method->args.size())
    return fail(fmt::format("{}: ждёт аргументов {}, передано {}", name, method->args.size(), args.size()));
  for (size_t i = 0; i < args.size(); ++i) {
    if (!fits(method->args[i], args[i]))
      return fail(fmt::format("{}: аргумент {} должен быть: {}", name, i + 1, argWord(method->args[i])));
  }

  Json result;
  std::string failure, refused;
  bool fine = net::RunSafeWith("сбой в методе окна {}: {}\n{}", name, [&] {
    // Keeps the exception's text for the page, then rethrows so that RunSafeWith still sees the
    // failure. Something thrown that is not a std::exception leaves the text empty, and the reply
    // says the error is unknown.
    try {
      if (method->refusing) refused = method->refusing(app_, result);
      else result = method->run(app_, args);
    } catch (const std::exception& e) {
      failure = e.what();
      throw;
    }
  });
  if (!fine) return fail(fmt::format("сбой в методе {}: {}", name, failure.empty() ? "неизвестная ошибка" : failure));
  if (!refused.empty()) return fail(refused);
  return Reply{true, std::move(result), ""};
}

}  // namespace tervik::app
