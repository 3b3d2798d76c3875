// The page's side of App: one message per call, {"m": method, "a": [arguments]} as JSON text, and one
// reply, {"r": result} or {"e": "error text"}. The shell's script (bridge.js) turns each call into a
// promise that resolves with "r" or rejects with an Error carrying "e"; the shell answers every
// message on its own, so calls overlap freely.
//
// Every message is outside input: bounded in size and nesting before it is read, checked for the
// method's argument count and types, and a method that throws gives an error reply, never a crash.
// Invoke is safe for concurrent use (App's methods are).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"

namespace tervik::app {

class Bridge {
 public:
  // Messages above maxMessage bytes are refused unread. Requests, settings and copied diagnostic
  // texts are far below the default.
  explicit Bridge(App& app, size_t maxMessage = 2u << 20) : app_(app), maxMessage_(maxMessage) {}

  // The reply text to one message.
  std::string Invoke(std::string_view message);

  // The names bound for the page, in a fixed order.
  static const std::vector<std::string>& Methods();

 private:
  App& app_;
  size_t maxMessage_;
};

// The reply texts (exposed for tests and for the shell's own refusals).
std::string ReplyValue(const core::Json& value);
std::string ReplyError(const std::string& text);

}  // namespace tervik::app
