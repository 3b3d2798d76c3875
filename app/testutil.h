// Stand-ins for the app's tests: a window that records what App asked of it, a service on a
// temporary socket, and a raw socket server that answers with whatever bytes a test gives.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "client/ipc/pipe.h"
#include "client/net/fd.h"

namespace tervik::app::testing {

class FakeWindow : public Window {
 public:
  void present() override { add("present"); }
  void hide() override { add("hide"); }
  void quit() override { add("quit"); }
  void emit(const std::string& event, const core::Json& value) override { add(event + "=" + value.dump()); }
  std::string browse() override { return chosen; }
  bool copy(const std::string& text) override {
    if (copyThrows) throw std::runtime_error("буфер обмена сломан");
    add("copy:" + text);
    return copyWorks;
  }
  void openURL(const std::string& url) override { add("open:" + url); }

  std::vector<std::string> log() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::string chosen;
  bool copyWorks = true;
  bool copyThrows = false;

 private:
  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// The real socket server with a handler of the test's.
class Service {
 public:
  Service(const std::string& path, ipc::Handler h) {
    auto l = ipc::Listen(path);
    if (!l.ok()) throw std::runtime_error(l.error().text());
    listener = *l;
    thread = std::thread([this, h = std::move(h)] { ipc::Serve(*listener, h); });
  }
  ~Service() {
    listener->Close();
    thread.join();
  }
  std::shared_ptr<ipc::Listener> listener;
  std::thread thread;
};

// Accepts connections on path; each one reads the request line and gets `answer` written back,
// then is closed.
class RawServer {
 public:
  RawServer(const std::string& path, std::string answer) : answer_(std::move(answer)) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 8) != 0)
      throw std::runtime_error("raw server bind");
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        net::Fd conn(c);
        if (stop_) return;
        char buf[4096];
        std::string got;
        while (got.find('\n') == std::string::npos) {
          ssize_t n = ::read(conn.get(), buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        (void)!::write(conn.get(), answer_.data(), answer_.size());
      }
    });
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  std::string answer_;
  net::Fd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tervik::app::testing
