#include "client/service/host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "client/core/base64.h"
#include "client/ipc/pipe.h"
#include "client/net/log.h"
#include "client/net/testing/sanitizers.h"
#include "client/net/testing/poll.h"
#include "client/net/testing/servers.h"
#include "client/net/testing/tempdir.h"
#include "client/service/store.h"
#include "client/service/version.h"
#include "client/sysnet/dnsguard.h"
#include "client/sysnet/netns_testutil.h"
#include "client/sysnet/network.h"
#include "client/sysnet/route.h"

extern char** environ;

namespace tervik::service {
namespace {

using namespace std::chrono_literals;
using net::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The program is built beside this test.
std::string programPath() {
  std::string p = programDir() + "/tervik-service";
  // An empty path lets the tests stop at their first assertion instead of failing later on a child
  // that never spawned.
  return std::filesystem::exists(p) ? p : "";
}

// Every outside address of the daemon a closed loopback port, as JSON for --endpoints.
std::string closedEndpoints() {
  // The keys have to match the field names of core::Endpoints exactly. parseEndpoints refuses an
  // unknown key, so a field renamed there but not here would stop every child started with
  // debugArgs.
  return R"({"connectivityHTTPS": "https://127.0.0.1:9/generate_204", "connectivityHTTP": "http://127.0.0.1:9/generate_204",
    "ipEcho": "https://127.0.0.1:9/", "speedTest": "https://127.0.0.1:9/d?bytes=", "geo": "http://127.0.0.1:9/json/",
    "yandexEcho": "https://127.0.0.1:9/ip", "steamAPI": "http://127.0.0.1:9", "tunnelDNS": "127.0.0.1:9"})";
}

// "debug" on tmp's paths with nothing to reach past this machine (its start fetches the Valve list
// and sends a report).
std::vector<std::string> debugArgs(const std::string& exe, const TempDir& tmp, const std::string& data = "") {
  return {exe,           "debug",
          "--data",      data.empty() ? tmp.file("data") : data,
          "--socket",    tmp.file("s.sock"),
          "--key",       tmp.file("key"),
          "--endpoints", tmp.write("endpoints.json", closedEndpoints()),
          "--maker",     "127.0.0.1:9"};
}

// tervik-service as a child with its standard output on a pipe; killed and reaped if the test
// leaves it running.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int p[2];
    // Close-on-exec keeps the original pipe ends out of this child and of any spawned later. The
    // copies made by dup2 do not carry the flag, so descriptors 1 and 2 stay open in the child.
    if (pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    std::vector<char*> argv;
    // argv points into the strings of args, which is a parameter held by value, so the pointers
    // stay valid through the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns its error and may leave the pid unspecified on failure, so the pid is
    // set back to -1.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    // The parent has closed its write end by now, so the stream ends once the child is gone. With
    // it open, readUntil would block for ever on a child that exited without printing the text.
    out_ = p[0];
  }
  ~Child() {
    // SIGKILL, because a child whose stop is stalled cannot be relied on to obey SIGTERM. The
    // waitpid after it leaves no zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Reads output until it contains text or the stream ends; what was read.
  std::string readUntil(const std::string& text) {
    // Output gathered by earlier calls stays in seen_, so text that has already arrived is found
    // without another read. There is no time limit here: the call blocks until the child writes or
    // its stream ends.
    char buf[512];
    while (seen_.find(text) == std::string::npos) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      seen_.append(buf, size_t(n));
    }
    return seen_;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit code, or -1 when it did not end within the limit (the destructor then kills it).
  int wait(net::Duration limit) {
    int st = 0;
    if (!net::testing::Eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(limit)))
      return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  // Positive only while there is a child to reap: -1 before the spawn, after a failed one, and
  // after wait has collected the exit.
  pid_t pid_ = -1;
  int out_ = -1;
  std::string seen_;
};

TEST(Debug, ServesStatusOverTheSocketAndStopsOnSigterm) {
  std::string exe = programPath();
  ASSERT_FALSE(exe.empty()) << "tervik-service not built";
  TempDir tmp;
  std::string sock = tmp.file("s.sock");
  Child svc(debugArgs(exe, tmp));
  // run prints this line only after ServiceBody::Start has succeeded, and Start listens on the
  // socket, so the call below needs no sleep or retry.
  ASSERT_THAT(svc.readUntil("\n"), HasSubstr("работаю, Ctrl+C для выхода\n"));

  ipc::Request req;
  req.Op = "status";
  auto r = ipc::Call(net::Context().WithTimeout(10s), req, sock);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->OK);
  ASSERT_TRUE(r->Status);
  EXPECT_EQ(r->Status->State, "off");
  EXPECT_EQ(r->Status->Version, version());

  // A second copy finds the socket served and gives up.
  Child second(debugArgs(exe, tmp));
  EXPECT_EQ(second.wait(30s), 1);
  // What a child wrote stays in the pipe after its exit, so it can be read after wait.
  EXPECT_FALSE(second.readUntil("\n").empty());

  svc.signal(SIGTERM);
  EXPECT_EQ(svc.wait(30s), 0);
  // The log is read only after the exit, when the stop's last lines have been written.
  std::string log = tmp.read("data/logs/service.log");
  EXPECT_THAT(log, HasSubstr("служба " + version() + " стартует"));
  EXPECT_THAT(log, HasSubstr("служба остановлена"));
  EXPECT_THAT(log, HasSubstr("pipe: "));  // the second copy's failure
  // The mask leaves the set-id and sticky bits out of the comparison; of the rest only the owner's
  // three may be set, that is 0700.
  EXPECT_EQ(std::filesystem::status(tmp.file("data")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(Debug, CtrlCStops) {
  std::string exe = programPath();
  ASSERT_FALSE(exe.empty());
  TempDir tmp;
  Child svc(debugArgs(exe, tmp));
  ASSERT_THAT(svc.readUntil("\n"), HasSubstr("работаю"));
  // SIGINT is in the same sigwait set as SIGTERM, so Ctrl+C takes the same orderly stop and exits
  // with 0.
  svc.signal(SIGINT);
  EXPECT_EQ(svc.wait(30s), 0);
}

TEST(Debug, DataDirectoryThatCannotBeMadeIsPrinted) {
  std::string exe = programPath();
  ASSERT_FALSE(exe.empty());
  TempDir tmp;
  // A plain file as the parent makes creating the directory fail whatever the user's rights, so
  // the test also holds when run as root.
  std::string file = tmp.write("plain", "x");
  Child svc(debugArgs(exe, tmp, file + "/data"));
  EXPECT_EQ(svc.wait(30s), 1);
  EXPECT_FALSE(svc.readUntil("\n").empty());
  // Start opens the data directory before it listens, so a failure there must leave no socket.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("s.sock")));
}

TEST(Debug, StopPastItsLimitSaysWhatHungAndFails) {
  std::string exe = programPath();
  ASSERT_FALSE(exe.empty());
  struct Case {
    const char* stall;  // "" for an ordinary stop
    int code;
    const char* left;  // the step the log names, "" when none
  } cases[] = {
      {"", 0, ""},
      {"loop", kExitStopTimedOut, "за 300ms не завершено: цикл службы (снятие туннеля)"},
      {"requests", kExitStopTimedOut, "за 300ms не завершено: запросы по сокету"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::vector<std::string> args = debugArgs(exe, tmp);
    args.insert(args.end(), {"--stop-limit", "300ms"});
    if (*c.stall) args.insert(args.end(), {"--stall-stop", c.stall});
    Child svc(args);
    ASSERT_THAT(svc.readUntil("\n"), HasSubstr("работаю")) << c.stall;
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(30s), c.code) << c.stall;
    std::string log = tmp.read("data/logs/service.log");
    EXPECT_THAT(log, HasSubstr("служба остановлена")) << c.stall;
    if (*c.left) {
      EXPECT_THAT(log, HasSubstr("служба не успела остановиться вовремя\n")) << c.stall;
      EXPECT_THAT(log, HasSubstr(std::string(c.left) + "\n")) << c.stall;
    } else {
      EXPECT_THAT(log, Not(HasSubstr("не успела"))) << c.stall;
    }
  }
}

TEST(Debug, HostFlags) {
  struct Case {
    std::vector<const char*> words;
    net::Duration stop;
    StallStop stall;
  } cases[] = {
      {{"--stop-limit", "300ms"}, 300ms, StallStop::none},
      {{"--stop-limit", "2s", "--stall-stop", "loop"}, 2s, StallStop::loop},
      {{"--stall-stop", "requests"}, 7s, StallStop::requests},
      {{"--stop-limit", "0s"}, 7s, StallStop::none},
      {{"--stop-limit", "5m"}, 7s, StallStop::none},
      {{"--stop-limit", "ms"}, 7s, StallStop::none},
      {{"--stop-limit", "99999999999999999999s"}, 7s, StallStop::none},
      {{"--stall-stop", "everything"}, 7s, StallStop::none},
      {{"--stop-limit"}, 7s, StallStop::none},
  };
  Timings base;
  // 7 s is a value no row asks for, so finding it afterwards shows that the flag was ignored and
  // the caller's timings were kept. That is expected for zero, an unknown unit, a missing number,
  // a number too large and a missing value.
  base.stop = 7s;
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"tervik-service", "debug", "--data", "/d"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    // Parsing starts at index 2, after the program and the command word.
    HostOptions o = ParseHostFlags(int(argv.size()), argv.data(), 2, base);
    EXPECT_EQ(o.dataDir, "/d");
    EXPECT_EQ(o.timings.stop, c.stop) << c.words.back();
    EXPECT_EQ(o.stallStop, c.stall) << c.words.back();
    // The stop limit must be replaced alone, with the other timings left as passed in.
    EXPECT_EQ(o.timings.tick, base.tick);
  }
}

TEST(Debug, StandInFlags) {
  struct Case {
    std::vector<const char*> words;
    std::string ca, endpoints, maker;
    std::vector<std::string> engine;
  } cases[] = {
      {{"--ca", "/t/ca.pem", "--endpoints", "/t/e.json", "--maker", "127.0.0.1:9"},
       "/t/ca.pem",
       "/t/e.json",
       "127.0.0.1:9",
       {}},
      {{"--engine", "/bin/v2ray", "--engine-arg", "-config", "--engine-arg", "stdin:"},
       "",
       "",
       "",
       {"/bin/v2ray", "-config", "stdin:"}},
      // An argument before any program belongs to nothing; a second program starts anew.
      {{"--engine-arg", "x", "--engine", "/a", "--engine-arg", "1", "--engine", "/b", "--engine-arg", "2"},
       "",
       "",
       "",
       {"/b", "2"}},
      // A flag at the end without its value, and words it does not know.
      {{"--colour", "blue", "--ca"}, "", "", "", {}},
      {{"--engine"}, "", "", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"tervik-service", "debug", "--data", "/d"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    HostOptions o = ParseHostFlags(int(argv.size()), argv.data(), 2);
    SCOPED_TRACE(c.words.front());
    EXPECT_EQ(o.dataDir, "/d");
    EXPECT_EQ(o.extraCAFile, c.ca);
    EXPECT_EQ(o.endpointsFile, c.endpoints);
    EXPECT_EQ(o.makerHost, c.maker);
    EXPECT_EQ(o.engine, c.engine);
  }
}

TEST(Debug, EndpointsFile) {
  core::Endpoints builtIn = core::DefaultEndpoints();
  // The eight values all differ, so a key stored in the wrong field would show.
  auto full = parseEndpoints(R"({"connectivityHTTPS": "https://a/generate_204", "connectivityHTTP": "http://a/g",
    "ipEcho": "https://e/", "speedTest": "https://s/?b=", "geo": "http://g/json/", "yandexEcho": "https://y/",
    "steamAPI": "http://st", "tunnelDNS": "10.0.0.1:53"})");
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(full->connectivityHTTPS, "https://a/generate_204");
  EXPECT_EQ(full->connectivityHTTP, "http://a/g");
  EXPECT_EQ(full->ipEcho, "https://e/");
  EXPECT_EQ(full->speedTest, "https://s/?b=");
  EXPECT_EQ(full->geo, "http://g/json/");
  EXPECT_EQ(full->yandexEcho, "https://y/");
  EXPECT_EQ(full->steamAPI, "http://st");
  EXPECT_EQ(full->tunnelDNS, "10.0.0.1:53");

  // Fields not named keep their built-in value.
  auto one = parseEndpoints(R"({"ipEcho": "https://127.0.0.1:9/"})");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->ipEcho, "https://127.0.0.1:9/");
  EXPECT_EQ(one->connectivityHTTPS, builtIn.connectivityHTTPS);
  EXPECT_EQ(one->tunnelDNS, builtIn.tunnelDNS);
  EXPECT_TRUE(parseEndpoints("{}").ok());

  // Each text must be refused with a message containing says. The key "ipecho" differs from a real
  // one only in case, and the 100000 nested brackets must come back as an error, not exhaust the
  // stack of a recursive parser.
  struct Bad {
    std::string text;
    std::string says;
  } bad[] = {
      {"[]", "объект"},
      {"\"x\"", "объект"},
      {"{", "адреса: "},
      {R"({"ipecho": "https://x/"})", "\"ipecho\""},
      {R"({"ipEcho": 5})", "\"ipEcho\""},
      {R"({"ipEcho": ""})", "\"ipEcho\""},
      {R"({"ipEcho": null})", "\"ipEcho\""},
      {std::string(100000, '[') + std::string(100000, ']'), "адреса: "},
  };
  for (const auto& b : bad) {
    auto r = parseEndpoints(b.text);
    // Only the first 40 characters are printed, which keeps the 200000-byte row out of the test
    // output.
    ASSERT_FALSE(r.ok()) << b.text.substr(0, 40);
    EXPECT_THAT(r.error().text(), HasSubstr(b.says)) << b.text.substr(0, 40);
  }

  TempDir tmp;
  auto fromFile = readEndpoints(tmp.write("e.json", R"({"geo": "http://127.0.0.1:9/json/"})"));
  ASSERT_TRUE(fromFile.ok()) << fromFile.error().text();
  EXPECT_EQ(fromFile->geo, "http://127.0.0.1:9/json/");
  EXPECT_FALSE(readEndpoints(tmp.file("missing.json")).ok());
  EXPECT_FALSE(readEndpoints(tmp.path()).ok());  // a folder
  // Valid JSON, so only its size can be the reason for refusal: 65536 letters plus 11 characters
  // around them is 65547 bytes, 11 over the limit.
  std::string big = "{\"geo\": \"" + std::string(kMaxEndpointsFile, 'x') + "\"}";
  auto tooBig = readEndpoints(tmp.write("big.json", big));
  ASSERT_FALSE(tooBig.ok());
  EXPECT_THAT(tooBig.error().text(), HasSubstr("больше"));
}

// A subscription served over HTTPS by a loopback server whose certificate only the test CA signs:
// "debug" fetches it with --ca, and refuses the certificate without.
TEST(Debug, ExtraCATrustedBesideTheSystemStore) {
  std::string exe = programPath();
  ASSERT_FALSE(exe.empty());
  net::testing::HttpsServer sub;
  // A single link named "one" whose server is a closed loopback port; it only has to parse, as
  // nothing connects through it.
  const std::string link = "ss://" +
                           core::Base64Encode("chacha20-ietf-poly1305:pw", core::Base64Alphabet::URLSafe, false) +
                           "@127.0.0.1:9#one";
  sub.server().Get("/sub", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(core::Base64Encode(link + "\n", core::Base64Alphabet::Standard, true), "text/plain");
  });
  sub.start();
  // Each pass has a fresh data directory, so the profile stored in the trusted pass cannot be
  // counted in the other.
  for (bool trusted : {true, false}) {
    TempDir tmp;
    std::string sock = tmp.file("s.sock");
    std::vector<std::string> args = debugArgs(exe, tmp);
    if (trusted) args.insert(args.end(), {"--ca", net::testing::TestCA::Shared().caFile()});
    Child svc(args);
    ASSERT_THAT(svc.readUntil("\n"), HasSubstr("работаю"));
    ipc::Request req;
    req.Op = "set_sub";
    req.Sub = sub.url() + "/sub";
    auto r = ipc::Call(net::Context().WithTimeout(30s), req, sock);
    // The socket call itself succeeds in both passes; a refused certificate shows in the reply's
    // OK field and the empty profile list.
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->OK, trusted) << r->Error;
    EXPECT_EQ(r->Profiles.size(), trusted ? 1u : 0u);
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(30s), 0);
  }
}

// A stand-in that cannot be used stops the start before the socket exists.
TEST(Debug, UnusableStandInStopsTheStart) {
  std::string exe = programPath();
  ASSERT_FALSE(exe.empty());
  struct Case {
    std::vector<std::string> flags;
    std::string says;
  } cases[] = {
      {{"--endpoints", "missing.json"}, "адреса"},
      {{"--endpoints", "bad.json"}, "\"probe\""},
      {{"--ca", "missing.pem"}, "CA"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    tmp.write("bad.json", R"({"probe": "https://127.0.0.1:9/"})");
    std::vector<std::string> args = {
        exe, "debug", "--data", tmp.file("data"), "--socket", tmp.file("s.sock"), "--key", tmp.file("key")};
    args.insert(args.end(), {c.flags[0], tmp.file(c.flags[1])});
    Child svc(args);
    EXPECT_EQ(svc.wait(30s), 1) << c.flags[1];
    EXPECT_THAT(svc.readUntil("\n"), HasSubstr(c.says)) << c.flags[1];
    EXPECT_FALSE(std::filesystem::exists(tmp.file("s.sock")));
  }
}

TEST(Logs, RotationAboveTwoMebibytes) {
  struct Case {
    const char* name;
    size_t size;
    bool rotated;
  } cases[] = {
      {"service.log", 2097152, false},
      {"service.log", 2097153, true},
      {"engine.log", 3000000, true},
      {"engine.log", 10, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::string path = tmp.write(c.name, std::string(c.size, 'x'));
    // The earlier ".1" is 16 bytes long, so its size tells whether it was replaced. At exactly
    // 2097152 bytes (2 MiB) nothing moves; one byte more renames the log over it.
    tmp.write(std::string(c.name) + ".1", "older generation");
    rotateLogs(tmp.path());
    EXPECT_EQ(std::filesystem::exists(path), !c.rotated) << c.name << " " << c.size;
    EXPECT_EQ(std::filesystem::file_size(path + ".1"), c.rotated ? c.size : 16u);
  }
}

TEST(Logs, CrashLogGetsTheReasonAndAStack) {
  TempDir tmp;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    openCrashLog(tmp.path());
    // An exception leaving a thread's function calls std::terminate, which runs onTerminate. That
    // writes the reason and the backtrace, then aborts, so the SIGABRT handler adds a report of
    // its own.
    std::thread([] { throw std::runtime_error("разбилось в потоке"); }).join();
    // Reached only if the crash did not happen; the parent then sees a normal exit and fails.
    // _exit skips the destructors and exit handlers copied from the parent.
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st));
  std::string crash = tmp.read("crash.log");
  EXPECT_THAT(crash, HasSubstr("аварийное завершение: разбилось в потоке"));
  EXPECT_GT(std::count(crash.begin(), crash.end(), '\n'), 3) << "a backtrace follows";

  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    openCrashLog(tmp.path());
    ::raise(SIGSEGV);
    _exit(0);
  }
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st));
  // The handler restores the default action and raises the signal again, so the parent still sees
  // the original cause of death.
  EXPECT_EQ(WTERMSIG(st), SIGSEGV);
  EXPECT_THAT(tmp.read("crash.log"), HasSubstr("аварийное завершение: сигнал "));
}

// Waits for a forked child at most limit; kills it when it is still there. The wait status, or -1.
int waitChild(pid_t pid, net::Duration limit) {
  int st = 0;
  if (net::testing::Eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; },
                               std::chrono::duration_cast<std::chrono::milliseconds>(limit)))
    return st;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  return -1;
}

// The fatal-signal handler must not need the heap: here the process dies inside free(), which holds
// the allocator's lock while it reports a double free and aborts. A handler that allocates (as the
// first backtrace() call does when it loads libgcc_s) would wait on that lock for ever.
TEST(Logs, CrashInsideTheAllocatorIsStillReported) {
  if (net::testing::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's allocator reports the double free itself";
  TempDir tmp;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // With a second thread the allocator takes its lock (a single-threaded process skips it).
    std::thread([] {}).join();
    openCrashLog(tmp.path());
    char* volatile a = static_cast<char*>(std::malloc(4096));
    char* volatile guard = static_cast<char*>(std::malloc(4096));
    (void)guard;
    std::free(a);
    std::free(a);
    _exit(0);
  }
  int st = waitChild(pid, 20s);
  ASSERT_NE(st, -1) << "the crash handler hung";
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGABRT);
  std::string crash = tmp.read("crash.log");
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} аварийное завершение: сигнал SIGABRT \()");
  EXPECT_TRUE(std::regex_search(crash, line)) << crash;
  EXPECT_GT(std::count(crash.begin(), crash.end(), '\n'), 3) << "a backtrace follows";
}

TEST(Logs, LogsAreNeverWrittenThroughALink) {
  TempDir tmp;
  const std::string victim = tmp.write("victim", "do not touch\n");
  ASSERT_EQ(::mkdir(tmp.file("logs").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(victim.c_str(), tmp.file("logs/service.log").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), tmp.file("logs/crash.log").c_str()), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Opening a file may leave its content alone, so the child also writes: one log line, then a
    // fatal signal for the crash log. The fork keeps the test process's own logger and handlers as
    // they were.
    openLog(tmp.file("logs"));
    net::Log().Print("в журнал");
    openCrashLog(tmp.file("logs"));
    ::raise(SIGSEGV);
    _exit(0);
  }
  int st = waitChild(pid, 20s);
  ASSERT_NE(st, -1);
  // Both links point at this file, so one comparison covers the service log and the crash log.
  EXPECT_EQ(tmp.read("victim"), "do not touch\n");
}

}  // namespace
}  // namespace tervik::service

namespace tervik::service {
namespace {

// What a service that crashed with the tunnel up left ("off" and "uninstall" run this): its bypass
// route and its DNS guard, in a namespace of the test's own.
TEST(Leftovers, TheGuardAndTheListedRoutesGo) {
  std::string why;
  if (sysnet::testing::Run({"nft", "--version"}).status != 0) GTEST_SKIP() << "nft is not installed";
  auto ns = sysnet::testing::NetNs::Create(&why);
  if (!ns) GTEST_SKIP() << why;
  ASSERT_TRUE(ns->Veth("lo0", "lo1", "10.78.0.1/24"));
  ASSERT_TRUE(ns->Ip({"route", "add", "203.0.113.0/24", "via", "10.78.0.2", "dev", "lo0"}));
  std::string index = ns->IpOut({"-o", "link", "show", "lo0"});
  ASSERT_FALSE(index.empty());

  net::testing::TempDir dir;
  HostOptions opt;
  opt.dataDir = dir.path() + "/data";
  opt.keyPath = dir.path() + "/machine.key";
  auto store = openStore(opt.dataDir, opt.keyPath);
  ASSERT_TRUE(store.ok()) << store.error().text();
  state st;
  st.Routes = {{std::stoull(index.substr(0, index.find(':'))), "203.0.113.0/24", "10.78.0.2"}};
  ASSERT_TRUE(store->SaveState(st).ok());

  net::Error installed = ns->In([] {
    return sysnet::InstallDNSGuard({std::string(sysnet::kOwnAdapter), false, sysnet::kEngineGroup, ""});
  });
  ASSERT_TRUE(installed.ok()) << installed.text();
  EXPECT_FALSE(ns->In([&] {
    removeLeftovers(opt);
    return sysnet::DNSGuardInPlace();
  })) << "DNS would stay blocked";
  EXPECT_EQ(ns->IpOut({"route", "show", "203.0.113.0/24"}), "");

  // Nothing left and no data directory at all: still no error and nothing touched.
  HostOptions none;
  none.dataDir = dir.path() + "/missing/none";
  none.keyPath = dir.path() + "/missing.key";
  EXPECT_FALSE(ns->In([&] {
    removeLeftovers(none);
    return sysnet::DNSGuardInPlace();
  }));
}

// "off" and "uninstall" after a run killed while on: the stored record alone takes back the
// tunnel's routes, its IPv6 blocks, its rp_filter change and the system's resolver (here a
// resolv.conf of the test's own), in the namespaces they were made in.
TEST(Leftovers, TakesBackTheTunnelOfAKilledRun) {
  std::string why;
  auto ns = sysnet::testing::NetNs::Create(&why);
  if (!ns) GTEST_SKIP() << why;
  ASSERT_TRUE(ns->Sysctl("net/ipv6/conf/all/disable_ipv6", "0"));
  ASSERT_TRUE(ns->Sysctl("net/ipv4/conf/all/rp_filter", "1"));
  ASSERT_TRUE(ns->Veth("va", "vb", "10.10.1.1/24"));
  ASSERT_TRUE(ns->Ip({"route", "add", "default", "via", "10.10.1.254", "dev", "va"}));
  ASSERT_TRUE(ns->Tun("tervik"));
  TempDir tmp;
  HostOptions opt;
  opt.dataDir = tmp.file("data");
  opt.keyPath = tmp.file("machine.key");
  auto store = openStore(opt.dataDir, opt.keyPath);
  ASSERT_TRUE(store.ok());

  ns->InVoid([&] {
    sysnet::testing::TunAttach carrier("tervik");
    ASSERT_TRUE(carrier.ok());
    ASSERT_TRUE(ns->Ip({"link", "set", "tervik", "up"}));
    auto got = sysnet::AddTunnelRoutes(net::Context(), {"tervik", "va", false}, {}, [&](const sysnet::TunnelRecord& r) {
      state st;
      st.Tunnel = r;
      return store->SaveState(st);
    });
    ASSERT_TRUE(got.err.ok()) << got.err.text();
    if (!sysnet::testing::PrivateResolvConf(tmp.file("resolv.conf"))) return;
    const std::string resolvBefore = tmp.read("resolv.conf");
    auto dns =
        sysnet::System().PointResolver({"tervik", "172.19.0.2", nullptr}, {}, [&](const sysnet::ResolverRecord& x) {
          state st;
          st.Tunnel = got.rec;
          st.Tunnel.Resolver = x;
          return store->SaveState(st);
        });
    ASSERT_TRUE(dns.err.ok()) << dns.err.text();
    EXPECT_THAT(tmp.read("resolv.conf"), HasSubstr("nameserver 172.19.0.2\n"));
    auto r = sysnet::RouteFor("1.1.1.1");
    EXPECT_EQ(r.ok() ? *r : r.error().text(), "tervik");
    removeLeftovers(opt);
    EXPECT_EQ(tmp.read("resolv.conf"), resolvBefore);
    r = sysnet::RouteFor("1.1.1.1");
    EXPECT_EQ(r.ok() ? *r : r.error().text(), "va");
    std::ifstream f("/proc/sys/net/ipv4/conf/va/rp_filter");
    int rp = -1;
    f >> rp;
    EXPECT_EQ(rp, 0);
  });
  // The link's own routes of the device stay while it exists; nothing of the tunnel's is left.
  EXPECT_THAT(ns->IpOut({"-6", "route", "show", "table", "all"}), Not(HasSubstr("unreachable")));
  EXPECT_THAT(ns->IpOut({"-4", "route", "show", "table", "main"}), Not(HasSubstr("/1 ")));
}

}  // namespace
}  // namespace tervik::service
