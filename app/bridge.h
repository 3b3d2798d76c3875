// The page's side of App. The page posts one message per call to the script message handler
// "tervik": {"id": n, "method": "Call", "args": [...]}; the promise that postMessage returns resolves
// with the method's result as a JSON value, or rejects with an error text. The shell answers every
// message on its own, so calls overlap freely. Events go the other way as
// window.tervikEvent(name, value) (bridge.js of the page holds the page's half).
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

  struct Reply {
    bool ok = false;
    core::Json value;   // the result when ok
    std::string error;  // the refusal or failure otherwise
  };
  // The reply to one message, given as JSON text.
  Reply Invoke(std::string_view message);

 private:
  App& app_;
  size_t maxMessage_;
};

}  // namespace tervik::app
