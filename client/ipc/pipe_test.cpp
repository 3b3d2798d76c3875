#include "client/ipc/pipe.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/ipc/testing/hostile.h"
#include "client/net/log.h"
#include "client/net/text.h"
#include "client/net/testing/poll.h"
#include "client/net/testing/tempdir.h"

namespace tervik::ipc {
namespace {

using namespace std::chrono_literals;
using net::testing::TempDir;

// A server on a temporary socket, stopped and joined when the test ends.
class Server {
 public:
  Server(const std::string& path, Handler h, ServeOptions opts = {}) {
    auto l = Listen(path);
    if (!l) throw std::runtime_error(l.error().text());
    listener = *l;
    thread = std::thread([this, h = std::move(h), opts] { served = Serve(*listener, h, Context(), opts); });
  }
  ~Server() { stop(); }
  Error stop() {
    if (thread.joinable()) {
      listener->Close();
      thread.join();
    }
    return served;
  }

  std::shared_ptr<Listener> listener;
  std::thread thread;
  Error served;
};

// A one-shot gate that threads wait on.
class Gate {
 public:
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Everything the server sends on one raw connection until it closes, and how the stream ended.
struct Raw {
  std::string data;
  int err = 0;  // 0: clean end of stream
};

Raw rawExchange(const std::string& path, const std::string& send) {
  Raw r;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    r.err = errno;
    ::close(fd);
    return r;
  }
  if (!send.empty()) (void)!::send(fd, send.data(), send.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);  // the end of what this client says
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) {
      r.err = ETIMEDOUT;
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      r.err = errno;
      break;
    }
    if (n == 0) break;
    r.data.append(buf, size_t(n));
  }
  ::close(fd);
  return r;
}

Response okText(const std::string& text) {
  Response r;
  r.OK = true;
  r.Text = text;
  return r;
}

Request op(const std::string& name) {
  Request r;
  r.Op = name;
  return r;
}

class PipeTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string sock = dir.file("tervik.sock");
};

TEST_F(PipeTest, RoundTripCarriesTheRequest) {
  std::mutex mu;
  std::vector<Request> seen;
  Server s(sock, [&](const Request& r) {
    std::lock_guard lk(mu);
    seen.push_back(r);
    Response resp;
    resp.OK = true;
    resp.Status = Status{};
    resp.Status->State = "on";
    resp.Profiles = {Profile{}};
    return resp;
  });
  Request q = op("select");
  q.ID = "auto";
  q.Window = "1.2.3";
  auto got = Call(Context(), q, sock);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(got->OK);
  ASSERT_TRUE(got->Status.has_value());
  EXPECT_EQ(got->Status->State, "on");
  EXPECT_EQ(got->Profiles.size(), 1u);

  // "settings" null or absent reaches the handler as no settings.
  EXPECT_TRUE(rawExchange(sock, R"({"op":"set_settings","settings":null})"
                                "\n")
                  .err == 0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Op, "select");
  EXPECT_EQ(seen[0].ID, "auto");
  EXPECT_EQ(seen[0].Window, "1.2.3");
  EXPECT_FALSE(seen[0].Settings.has_value());
  EXPECT_EQ(seen[1].Op, "set_settings");
  EXPECT_FALSE(seen[1].Settings.has_value());
}

TEST_F(PipeTest, SocketFileIsConnectableByEveryone) {
  Server s(sock, [](const Request&) { return Response{}; });
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_TRUE(s.stop().ok());
  EXPECT_NE(::lstat(sock.c_str(), &st), 0) << "the socket file outlived its listener";
}

TEST_F(PipeTest, StatusIsAnsweredWhileASlowCommandRuns) {
  Gate release;
  std::atomic<bool> slowStarted{false};
  Server s(sock, [&](const Request& r) {
    if (r.Op == "connect") {
      slowStarted = true;
      release.wait();
      return okText("connected");
    }
    return okText("status");
  });
  auto slow = std::async(std::launch::async, [&] { return Call(Context(), op("connect"), sock); });
  ASSERT_TRUE(net::testing::Eventually([&] { return slowStarted.load(); }));

  constexpr int kClients = 24;
  std::vector<std::future<Result<Response>>> polls;
  for (int i = 0; i < kClients; ++i) {
    polls.push_back(std::async(std::launch::async, [&] { return Call(Context(), op("status"), sock); }));
  }
  for (auto& f : polls) {
    auto got = f.get();  // would hang here if the slow command held up the others
    EXPECT_TRUE(got.ok()) << got.error().text();
    if (got.ok()) {
      EXPECT_EQ(got->Text, "status");
    }
  }
  release.open();
  auto done = slow.get();
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->Text, "connected");
}

TEST_F(PipeTest, ConnectionsBeyondTheLimitWaitTheirTurn) {
  ServeOptions opts;
  opts.maxConnections = 2;
  std::atomic<int> running{0}, peak{0};
  Server s(
      sock,
      [&](const Request&) {
        int now = ++running;
        for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {}
        std::this_thread::sleep_for(20ms);  // a slow handler
        --running;
        return okText("ok");
      },
      opts);
  std::vector<std::future<Result<Response>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return Call(Context(), op("status"), sock); }));
  }
  for (auto& f : calls) EXPECT_TRUE(f.get().ok());
  EXPECT_LE(peak.load(), 2);
}

TEST_F(PipeTest, InvalidRequestsAreClosedWithoutAnswer) {
  std::atomic<int> calls{0};
  ServeOptions opts;
  opts.maxRequest = 64 * 1024;
  Server s(
      sock,
      [&](const Request&) {
        ++calls;
        return okText("handled");
      },
      opts);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "hello\n"},
      {"array", "[1,2,3]\n"},
      {"bad value inside an object", "{\"op\":}\n"},
      {"bare text", "\"status\"\n"},
      {"nothing sent", ""},
      {"bigger than the cap", "{\"op\":\"" + std::string(100 * 1024, 'x') + "\"}\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Raw r = rawExchange(sock, bytes);
    EXPECT_EQ(r.data, "");
    EXPECT_NE(r.err, ETIMEDOUT);
  }
  // The server is still there for well-formed requests.
  EXPECT_EQ(calls.load(), 0);
  auto ok = Call(Context(), op("status"), sock);
  EXPECT_TRUE(ok.ok());
}

// Within the byte cap, a request of many tiny values is refused before it is read into memory (a
// megabyte of "[]," took thirty), while a real one with thousands of programs is answered.
TEST_F(PipeTest, RequestOfTooManyValuesIsClosedWithoutAnswer) {
  Server s(sock, [](const Request& r) { return okText(r.Op); });
  auto manyOf = [](const std::string& unit, size_t n) {
    std::string t = R"({"op":"status","x":[)";
    for (size_t i = 0; i < n; ++i) t += unit + ",";
    t.back() = ']';
    return t + "}\n";
  };
  std::string programs = R"({"op":"set_settings","settings":{"apps":[)";
  for (int i = 0; i < 5000; ++i) programs += "\"C:/Games/game" + std::to_string(i) + "/game.exe\",";
  programs.back() = ']';
  programs += "}}\n";
  const ServeOptions defaults;
  struct Case {
    std::string name, bytes;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"empty arrays", manyOf("[]", 300000), false},
      {"empty objects", manyOf("{}", 300000), false},
      {"empty strings", manyOf("\"\"", 300000), false},
      {"one above the bound", manyOf("0", defaults.maxRequestValues - 2), false},
      {"at the bound", manyOf("0", defaults.maxRequestValues - 3), true},
      {"five thousand programs", programs, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.bytes.size(), defaults.maxRequest);
    Raw r = rawExchange(sock, c.bytes);
    EXPECT_NE(r.err, ETIMEDOUT);
    EXPECT_EQ(r.data.empty(), !c.answered) << r.data.substr(0, 80);
  }
}

// A raw client that sends bytes and keeps its side open, as a stalled or hostile peer does. Returns
// whether the server closed the connection within `limit` (false: it was still open).
bool closedByServer(const std::string& path, const std::string& send, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  if (!send.empty()) (void)!::send(fd, send.data(), send.size(), MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  bool closed = false;
  if (::poll(&p, 1, int(limit.count())) == 1) {
    char buf[64];
    closed = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
  }
  ::close(fd);
  return closed;
}

// A peer that stalls or sends what cannot be a request gives its place back without waiting for the
// answer's deadline: impossible bytes at once, a stall when the request's own limit passes.
TEST_F(PipeTest, StalledOrImpossibleRequestsAreClosedEarly) {
  struct Case {
    std::string name;
    std::chrono::milliseconds requestTimeout;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      // The limit is far beyond the wait below: only the early check can close these.
      {"not json", 60s, "{not json"},
      {"a number where a key goes", 60s, "{\"op\":\"status\",1}"},
      {"an array", 60s, "[{\"op\":\"status\"}]"},
      // The limit is short: the stall ends there, long before the 180-second deadline.
      {"nothing sent", 200ms, ""},
      {"a request stopped halfway", 200ms, "{\"op\":"},
      {"a string that never ends", 200ms, "{\"op\":\"statussss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeOptions opts;
    opts.requestTimeout = c.requestTimeout;
    std::atomic<int> calls{0};
    Server s(
        sock,
        [&](const Request&) {
          ++calls;
          return okText("handled");
        },
        opts);
    EXPECT_TRUE(closedByServer(sock, c.bytes, 10s)) << "the connection was held open";
    EXPECT_EQ(calls.load(), 0);
  }
}

// The request's limit ends the reading only; a handler may take longer and still answers.
TEST_F(PipeTest, SlowHandlerIsNotCutByTheRequestLimit) {
  ServeOptions opts;
  opts.requestTimeout = 50ms;
  Server s(
      sock,
      [](const Request&) {
        std::this_thread::sleep_for(300ms);  // a slow handler
        return okText("slow");
      },
      opts);
  auto got = Call(Context(), op("check"), sock);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Text, "slow");
}

// Another account holds 200 connections that never finish a request (idle, stopped halfway, not
// JSON, a byte a second, reopened as soon as they are closed): root's "status" is still answered,
// under the server's default limits and under tight ones where the waiting line overflows.
TEST_F(PipeTest, AnotherAccountHoldingConnectionsDoesNotSilenceStatus) {
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);  // the other account reaches the socket
  struct Case {
    std::string name;
    size_t maxConnections, maxPerPeer, maxWaiting;
    int clients;  // concurrent calls of the well-behaved client
  };
  const ServeOptions defaults;
  const std::vector<Case> cases = {
      {"default limits", defaults.maxConnections, defaults.maxPerPeer, defaults.maxWaiting, 16},
      {"a full waiting line", 2, 1, 8, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeOptions opts;
    opts.allowPeer = [](uid_t) { return true; };  // nobody (65534) plays the other account
    opts.maxConnections = c.maxConnections;
    opts.maxPerPeer = c.maxPerPeer;
    opts.maxWaiting = c.maxWaiting;
    Server s(
        sock, [](const Request& r) { return okText(r.Op); }, opts);
    testing::HostileClients hostile(sock, 200, 65534);
    ASSERT_TRUE(hostile.started());
    std::this_thread::sleep_for(300ms);  // they take whatever places they can get
    for (int round = 0; round < 3; ++round) {
      std::vector<std::future<Result<Response>>> calls;
      for (int i = 0; i < c.clients; ++i) {
        calls.push_back(std::async(std::launch::async, [&] {
          // Only a blockage could take this long: an answer takes a millisecond.
          return Call(Context().WithTimeout(2s), op("status"), sock);
        }));
      }
      for (auto& f : calls) {
        auto got = f.get();
        EXPECT_TRUE(got.ok()) << got.error().text();
        if (got.ok()) {
          EXPECT_EQ(got->Text, "status");
        }
      }
      std::this_thread::sleep_for(300ms);  // the hostile clients come back meanwhile
    }
  }
}

// One account can show up as any of its subordinate uids (a user namespace maps them): together they
// take one peer's share of the places, not one share each.
TEST_F(PipeTest, SubordinateUidsOfOneAccountShareOnePlaceCount) {
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const std::string subuid = dir.write("subuid", "someone:100000:65536\nother:300000:65536\n");
  ServeOptions opts;
  opts.allowPeer = [](uid_t) { return true; };
  opts.maxConnections = 8;
  opts.maxPerPeer = 2;
  opts.subordinateIds = subuid;
  Server s(
      sock, [](const Request& r) { return okText(r.Op); }, opts);
  std::vector<std::unique_ptr<testing::HostileClients>> hostile;
  for (uid_t u = 100000; u < 100040; ++u) {
    hostile.push_back(std::make_unique<testing::HostileClients>(sock, 4, u));
    ASSERT_TRUE(hostile.back()->started());
  }
  std::this_thread::sleep_for(300ms);  // they take whatever places they can get
  for (int round = 0; round < 3; ++round) {
    // An answer takes a millisecond; taking turns with forty peers that stall 5 s each took minutes.
    auto got = Call(Context().WithTimeout(2s), op("status"), sock);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->Text, "status");
    std::this_thread::sleep_for(300ms);  // the hostile clients come back meanwhile
  }
}

TEST_F(PipeTest, EmptyObjectReachesTheHandler) {
  Server s(sock, [](const Request& r) {
    Response resp;
    resp.Error = "неизвестная команда " + net::Quote(r.Op);
    return resp;
  });
  Raw r = rawExchange(sock, "{}\n");
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(r.data, "{\"ok\":false,\"error\":\"неизвестная команда \\\"\\\"\"}\n");
}

TEST_F(PipeTest, LargeRequestIsReadWhole) {
  std::atomic<size_t> apps{0};
  Server s(sock, [&](const Request& r) {
    apps = r.Settings ? r.Settings->Apps.size() : 0;
    return okText(r.Settings ? r.Settings->Apps.back() : "");
  });
  Request q = op("set_settings");
  q.Settings = core::Settings{};
  for (int i = 0; i < 5000; ++i) q.Settings->Apps.push_back("/opt/games/program-" + std::to_string(i) + ".exe");
  ASSERT_GT(core::Dump(ToJson(q)).size(), 100u * 1024);
  auto got = Call(Context(), q, sock);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(apps.load(), 5000u);
  EXPECT_EQ(got->Text, "/opt/games/program-4999.exe");
}

TEST_F(PipeTest, OnlyTheFirstOfTwoRequestsIsAnswered) {
  std::mutex mu;
  std::vector<std::string> ops;
  Server s(sock, [&](const Request& r) {
    std::lock_guard lk(mu);
    ops.push_back(r.Op);
    return okText(r.Op);
  });
  Raw r = rawExchange(sock, "{\"op\":\"first\"}\n{\"op\":\"second\"}\n");
  EXPECT_EQ(r.data, "{\"ok\":true,\"text\":\"first\"}\n");
  std::lock_guard lk(mu);
  EXPECT_EQ(ops, std::vector<std::string>{"first"});
}

TEST_F(PipeTest, CrashIsAnsweredAndLoggedAndTheNextCallWorks) {
  TempDir logs;
  const std::string logPath = logs.file("service.log");
  ASSERT_TRUE(net::Log().Open(logPath).ok());
  struct Restore {
    ~Restore() { net::Log().UseStderr(); }
  } restore;

  Server s(sock, [](const Request& r) -> Response {
    if (r.Op == "boom") throw std::runtime_error("поломка");
    return okText("fine");
  });
  auto crashed = Call(Context(), op("boom"), sock);
  ASSERT_TRUE(crashed.ok()) << crashed.error().text();
  EXPECT_FALSE(crashed->OK);
  EXPECT_EQ(crashed->Error, kInternalError);
  EXPECT_FALSE(crashed->Status.has_value());

  auto next = Call(Context(), op("status"), sock);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->Text, "fine");

  std::ifstream in(logPath);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("сбой в команде \"boom\": поломка\n"), std::string::npos) << text.str();
}

TEST_F(PipeTest, RefusedPeerIsClosedWithoutAnswer) {
  std::atomic<int> calls{0};
  std::atomic<uid_t> asked{uid_t(-1)};
  ServeOptions opts;
  opts.allowPeer = [&](uid_t uid) {
    asked = uid;
    return false;
  };
  Server s(
      sock,
      [&](const Request&) {
        ++calls;
        return okText("x");
      },
      opts);
  auto got = Call(Context(), op("status"), sock);
  EXPECT_FALSE(got.ok());
  EXPECT_NE(got.error().text(), kNoService) << "the connection itself succeeded";
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(asked.load(), ::geteuid());
}

TEST_F(PipeTest, ProcessRuleSeesThePeersProcessAndCanRefuseIt) {
  for (bool allow : {false, true}) {
    std::atomic<int> calls{0};
    std::atomic<int> pid{0};
    std::atomic<uid_t> uid{uid_t(-1)};
    ServeOptions opts;
    opts.allowProcess = [&](PeerId u, int p) {
      uid = u;
      pid = p;
      return allow;
    };
    Server s(
        sock,
        [&](const Request&) {
          ++calls;
          return okText("x");
        },
        opts);
    auto got = Call(Context(), op("status"), sock);
    EXPECT_EQ(got.ok(), allow);
    EXPECT_EQ(calls.load(), allow ? 1 : 0);
    EXPECT_EQ(pid.load(), ::getpid());
    EXPECT_EQ(uid.load(), ::geteuid());
  }
}

TEST(PeerRule, RootAndRegularAccountsOnly) {
  const std::vector<std::pair<uid_t, bool>> cases = {
      {0, true},      {1, false},     {33, false},   {999, false},       {1000, true},       {1001, true},
      {59999, true},  {60000, false}, {60001, true}, {60513, true},      {60514, false},     {61184, false},
      {65534, false}, {65535, false}, {65536, true}, {1668600001, true}, {uid_t(-2), false}, {uid_t(-1), false},
  };
  for (auto [uid, want] : cases) EXPECT_EQ(DefaultPeerAllowed(uid), want) << uid;
}

TEST_F(PipeTest, SecondListenerFailsWhileTheFirstLives) {
  Server s(sock, [](const Request&) { return okText("first"); });
  auto second = Listen(sock);
  EXPECT_FALSE(second.ok());
  // The live server keeps its socket and keeps answering.
  auto got = Call(Context(), op("status"), sock);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Text, "first");
}

TEST_F(PipeTest, StaleSocketFileIsReplaced) {
  {
    // A server that died without removing its socket file.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  Server s(sock, [](const Request&) { return okText("new"); });
  auto got = Call(Context(), op("status"), sock);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Text, "new");
}

TEST_F(PipeTest, ListenLeavesOtherFilesAlone) {
  const std::string file = dir.write("plain", "data");
  EXPECT_FALSE(Listen(file).ok());
  EXPECT_EQ(dir.read("plain"), "data");
  EXPECT_FALSE(Listen(dir.file(std::string(200, 'x'))).ok());
}

TEST_F(PipeTest, CallWithoutServiceFailsWithTheFixedText) {
  auto missing = Call(Context(), op("status"), sock);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), kNoService);
  EXPECT_TRUE(missing.error().Is(ErrNoService()));

  // A socket file nobody listens on.
  Server s(sock, [](const Request&) { return Response{}; });
  ASSERT_TRUE(s.stop().ok());
  auto stopped = Call(Context(), op("status"), sock);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().text(), kNoService);
}

TEST_F(PipeTest, CallWaitsForAPlaceWithinItsLimit) {
  auto l = Listen(sock);
  ASSERT_TRUE(l.ok());
  // Fill the listen backlog while nobody accepts.
  std::vector<int> queued;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, sock.c_str());
  for (int i = 0; i < 100000; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  auto closeQueued = [&] {
    for (int fd : queued) ::close(fd);
    queued.clear();
  };
  struct CloseOnExit {
    std::function<void()> f;
    ~CloseOnExit() { f(); }
  } closeOnExit{closeQueued};
  ASSERT_FALSE(queued.empty());

  auto busy = Call(Context().WithTimeout(std::chrono::milliseconds(300)), op("status"), sock);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().text(), kNoService);

  // A caller without a deadline of its own still gives up after the 3-second connect limit.
  auto unbounded = std::async(std::launch::async, [&] { return Call(Context(), op("status"), sock); });
  const bool gaveUp = unbounded.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(gaveUp) << "the connect limit did not end the wait";
  if (gaveUp) {
    auto got = unbounded.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), kNoService);
  }

  // A caller that is still waiting gets in once the server starts taking connections.
  auto waiting = std::async(std::launch::async, [&] { return Call(Context(), op("status"), sock); });
  std::this_thread::sleep_for(50ms);  // it tries while nobody accepts (either way it must get in)
  closeQueued();                      // the queued clients give up; their connections end at once when accepted
  std::thread serving([&] { Serve(**l, [](const Request&) { return okText("in"); }); });
  auto got = waiting.get();
  if (!gaveUp) (void)unbounded.get();
  (*l)->Close();
  serving.join();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Text, "in");
}

TEST_F(PipeTest, CallEndsWithItsContext) {
  Gate release;
  std::atomic<int> handling{0};
  Server s(sock, [&](const Request&) {
    ++handling;
    release.wait();
    return okText("late");
  });
  auto timed = Call(Context().WithTimeout(100ms), op("connect"), sock);
  EXPECT_FALSE(timed.ok());
  EXPECT_TRUE(timed.error().Is(net::ErrDeadline())) << timed.error().text();

  // Cancelled while the server holds its request: the call is waiting for the answer.
  ASSERT_TRUE(net::testing::Eventually([&] { return handling == 1; }));  // the timed call's
  const int before = handling;
  net::CancelContext cancelled = Context().WithCancel();
  std::thread canceller([&] {
    (void)net::testing::Eventually([&] { return handling > before; });
    cancelled.cancel();
  });
  auto stopped = Call(cancelled, op("connect"), sock);
  canceller.join();
  EXPECT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().Is(net::ErrCanceled())) << stopped.error().text();
  release.open();
}

TEST_F(PipeTest, HandlerPastTheDeadlineGetsNoAnswerOut) {
  ServeOptions opts;
  opts.deadline = 50ms;
  Server s(
      sock,
      [](const Request&) {
        std::this_thread::sleep_for(200ms);  // a slow handler
        return okText("late");
      },
      opts);
  auto got = Call(Context(), op("check"), sock);
  EXPECT_FALSE(got.ok());
}

TEST_F(PipeTest, ClosingTheListenerFinishesAcceptedConnections) {
  Gate release;
  std::atomic<bool> started{false};
  auto l = Listen(sock);
  ASSERT_TRUE(l.ok());
  auto listener = *l;
  Error served = Error::New("not returned");
  std::thread serving([&] {
    served = Serve(*listener, [&](const Request&) {
      started = true;
      release.wait();
      return okText("finished");
    });
  });
  auto inflight = std::async(std::launch::async, [&] { return Call(Context(), op("connect"), sock); });
  ASSERT_TRUE(net::testing::Eventually([&] { return started.load(); }));
  listener->Close();
  // New connections are refused at once while the accepted one still runs.
  auto refused = Call(Context(), op("status"), sock);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kNoService);
  release.open();
  auto got = inflight.get();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Text, "finished");
  serving.join();
  EXPECT_TRUE(served.ok()) << served.text();
}

// Connects a raw client that stays in the listen backlog until the server accepts it.
int queueClient(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepted connections wait in the server's own line and are answered (ConnectionsBeyondTheLimit...);
// what is still in the kernel's backlog when serving ends must not be left waiting.
// Stalled connections in the waiting line once took the request limit each, a few places at a time,
// after the listener closed: 3,000 of them held the service's stop past its 20 s limit.
TEST_F(PipeTest, StalledConnectionsDoNotHoldUpTheEndOfServing) {
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ServeOptions opts;
  opts.allowPeer = [](uid_t) { return true; };
  opts.maxConnections = 2;
  opts.maxPerPeer = 1;
  auto l = Listen(sock);
  ASSERT_TRUE(l.ok());
  auto listener = *l;
  std::atomic<bool> done{false};
  std::thread serving([&] {
    (void)Serve(
        *listener, [](const Request& r) { return okText(r.Op); }, Context(), opts);
    done = true;
  });
  auto hostile = std::make_unique<testing::HostileClients>(sock, 200, 65534);
  ASSERT_TRUE(hostile->started());
  // A real client in the line behind them, its request written whole.
  auto waiting = std::async(std::launch::async, [&] { return Call(Context().WithTimeout(20s), op("status"), sock); });
  // Time for it to join the line; where it stands inside the server cannot be seen from here.
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  listener->Close();
  // The bound only catches the old blow-up (200 stalls of 5 s, one place each): minutes.
  EXPECT_TRUE(net::testing::Eventually([&] { return done.load(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  hostile.reset();  // on failure, lets the server end
  serving.join();
  auto got = waiting.get();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Text, "status");
}

TEST_F(PipeTest, QueuedClientsAreNotLeftWaitingWhenServingEnds) {
  auto l = Listen(sock);
  ASSERT_TRUE(l.ok());
  auto listener = *l;
  int queued = queueClient(sock);  // nobody accepts yet: it sits in the backlog
  ASSERT_GE(queued, 0);
  const std::string req = "{\"op\":\"status\"}\n";
  ASSERT_EQ(::send(queued, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));

  listener->Close();
  std::atomic<int> calls{0};
  Error served = Serve(*listener, [&](const Request&) {
    ++calls;
    return okText("late");
  });
  EXPECT_TRUE(served.ok()) << served.text();

  // The listener object is still alive here; the queued client must learn at once that no answer comes.
  pollfd p{queued, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the queued client was left hanging";
  char buf[64];
  EXPECT_LE(::recv(queued, buf, sizeof buf, 0), 0);
  EXPECT_EQ(calls.load(), 0);
  ::close(queued);
}

TEST_F(PipeTest, ListenRefusesALiveServerWithAFullBacklog) {
  // A live server that accepts nothing: its backlog fills up.
  int srv = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, sock.c_str());
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(srv, 1), 0);
  std::vector<int> queued;
  for (int fd; queued.size() < 1000 && (fd = queueClient(sock)) >= 0;) queued.push_back(fd);
  struct Cleanup {
    int& srv;
    std::vector<int>& fds;
    ~Cleanup() {
      for (int fd : fds) ::close(fd);
      if (srv >= 0) ::close(srv);
    }
  } cleanup{srv, queued};

  auto second = std::async(std::launch::async, [&] { return Listen(sock); });
  if (second.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "Listen waited on a busy server";
    ::close(srv);  // lets the blocked probe go
    srv = -1;
  }
  auto got = second.get();
  EXPECT_FALSE(got.ok());
  struct stat st {};
  EXPECT_EQ(::lstat(sock.c_str(), &st), 0) << "the live server's socket file was removed";
}

TEST_F(PipeTest, ServeReturnsWhenItsContextEnds) {
  auto l = Listen(sock);
  ASSERT_TRUE(l.ok());
  net::CancelContext ctx = Context().WithCancel();
  auto served = std::async(std::launch::async, [&] {
    return Serve(
        **l, [](const Request&) { return Response{}; }, ctx);
  });
  EXPECT_TRUE(Call(Context(), op("status"), sock).ok());
  ctx.cancel();
  EXPECT_TRUE(served.get().ok());
}

}  // namespace
}  // namespace tervik::ipc
