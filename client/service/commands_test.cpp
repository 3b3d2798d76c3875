#include "client/service/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace tervik::service {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Joins with single blanks and no quoting, so the result is a key for lookup and comparison, not a
// line a shell could run.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (auto& w : v) s += (s.empty() ? "" : " ") + w;
  return s;
}

// A machine that records what the commands asked of it. Programs answer from `answers` (by the
// whole command line), or exit 0 with no output.
struct FakeMachine {
  std::vector<std::string> lines;
  std::map<std::string, Ran> answers;
  std::map<std::string, std::string> files;
  bool root = true;
  bool bySystemd = false;
  // Stays empty until disconnect is called, so it also tells whether the call happened.
  std::optional<net::Duration> disconnectLimit;
  std::optional<std::pair<HostOptions, bool>> served;
  net::Error serveErr;

  System system() {
    System s;
    s.run = [this](const std::vector<std::string>& argv, bool capture) {
      std::string line = join(argv);
      lines.push_back((capture ? "" : "[tty] ") + line);
      auto it = answers.find(line);
      if (it != answers.end()) return it->second;
      Ran r;
      r.code = 0;
      return r;
    };
    s.isRoot = [this] { return root; };
    s.exePath = []() -> net::Result<std::string> { return std::string("/opt/tervik/tervik-service"); };
    s.startedBySystemd = [this] { return bySystemd; };
    s.exists = [this](const std::string& p) { return files.count(p) > 0; };
    s.writeFile = [this](const std::string& p, const std::string& t) -> net::Error {
      lines.push_back("write " + p);
      files[p] = t;
      return {};
    };
    s.removeFile = [this](const std::string& p) -> net::Error {
      lines.push_back("remove " + p);
      files.erase(p);
      return {};
    };
    s.disconnect = [this](const net::Context& ctx) {
      lines.push_back("disconnect");
      disconnectLimit = ctx.remaining();
    };
    s.removeLeftovers = [this] { lines.push_back("leftovers"); };
    s.serve = [this](const HostOptions& o, bool asService) {
      served = std::make_pair(o, asService);
      return serveErr;
    };
    s.unitPath = "/etc/systemd/system/tervik.service";
    return s;
  }

  // Sets what systemctl reports as the unit's LoadState, with the line end systemctl prints. A
  // test that skips this gets exit 0 and empty output for the query.
  void installedAs(const std::string& loadState) {
    Ran r;
    r.code = 0;
    r.out = loadState + "\n";
    answers["systemctl show --property=LoadState --value tervik.service"] = r;
  }
};

struct Outcome {
  int code;
  std::string out, err;
};

// The argument pointers point into words, which is held by value and so lives until Main has
// returned. Calling this twice on one machine keeps the earlier records: lines grows, and served
// holds the last run that reached serve.
Outcome runMain(FakeMachine& m, std::vector<std::string> words) {
  std::vector<const char*> argv{"tervik-service"};
  for (auto& w : words) argv.push_back(w.c_str());
  std::ostringstream out, err;
  System sys = m.system();
  int code = Main(int(argv.size()), argv.data(), sys, out, err);
  return {code, out.str(), err.str()};
}

// Must stay the same text as the key in installedAs, or the expected lines and the canned answer
// stop matching.
const std::string kShow = "systemctl show --property=LoadState --value tervik.service";
const std::string kResetFailed = "systemctl reset-failed tervik.service";

TEST(CommandLine, NoWordByHandRefusesToRun) {
  FakeMachine m;
  Outcome o = runMain(m, {});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "это служба tervik; ставится установщиком\n");
  // Empty means serve was never reached, not merely that it failed.
  EXPECT_FALSE(m.served);
}

TEST(CommandLine, NoWordUnderSystemdRunsTheServiceQuietly) {
  FakeMachine m;
  m.bySystemd = true;
  Outcome o = runMain(m, {});
  EXPECT_EQ(o.code, 0);
  ASSERT_TRUE(m.served);
  // The second member is the asService flag: true here, false for debug.
  EXPECT_TRUE(m.served->second);
  EXPECT_EQ(m.served->first.dataDir, "/var/lib/tervik");
  EXPECT_EQ(m.served->first.socketPath, "/run/tervik.sock");

  // The failure still has to show in the exit code: the unit says Restart=on-failure, and systemd
  // counts a non-zero exit as a failure.
  m.serveErr = net::Error::New("каталог данных не создан");
  o = runMain(m, {});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "");  // the service's own errors go to its log
}

TEST(CommandLine, UnknownWordsAreQuoted) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"bogus"}, "неизвестная команда \"bogus\"\n"},
      {{"Статус"}, "неизвестная команда \"Статус\"\n"},
      {{"a\tb\"c"}, "неизвестная команда \"a\\tb\\\"c\"\n"},
      {{""}, "неизвестная команда \"\"\n"},
      {{"INSTALL"}, "неизвестная команда \"INSTALL\"\n"},
      // Only the first word counts, even when the second is a command word.
      {{"frob", "install"}, "неизвестная команда \"frob\"\n"},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    Outcome o = runMain(m, c.words);
    EXPECT_EQ(o.code, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
    // No program was run and no file touched before the word was refused.
    EXPECT_TRUE(m.lines.empty()) << c.err;
  }
}

TEST(CommandLine, DebugRunsInForegroundWithItsPaths) {
  FakeMachine m;
  Outcome o = runMain(m, {"debug", "--data", "/tmp/d", "--socket", "/tmp/s.sock", "--key", "/tmp/k", "ignored"});
  EXPECT_EQ(o.code, 0);
  ASSERT_TRUE(m.served);
  EXPECT_FALSE(m.served->second);
  EXPECT_EQ(m.served->first.dataDir, "/tmp/d");
  EXPECT_EQ(m.served->first.socketPath, "/tmp/s.sock");
  EXPECT_EQ(m.served->first.keyPath, "/tmp/k");

  m.serveErr = net::Error::New("сокет занят");
  o = runMain(m, {"debug"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "сокет занят\n");
  EXPECT_EQ(m.served->first.dataDir, "/var/lib/tervik");
}

TEST(CommandLine, InstallWritesEnablesAndStarts) {
  FakeMachine m;
  m.installedAs("not-found");
  Outcome o = runMain(m, {"install", "extra"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(m.lines, ElementsAre(kShow, "write /etc/systemd/system/tervik.service", "systemctl daemon-reload",
                                   "systemctl enable tervik.service", kResetFailed, "systemctl start tervik.service"));
  const std::string& unit = m.files["/etc/systemd/system/tervik.service"];
  EXPECT_THAT(unit, HasSubstr("\nExecStart=\"/opt/tervik/tervik-service\"\n"));
  EXPECT_THAT(unit, HasSubstr("\nRestart=on-failure\n"));
  EXPECT_THAT(unit, HasSubstr("\nRestartSec=3\n"));
  // The first start and three restarts after failures within a day.
  EXPECT_THAT(unit, HasSubstr("\nStartLimitIntervalSec=86400\n"));
  EXPECT_THAT(unit, HasSubstr("\nStartLimitBurst=4\n"));
  // The service, not systemd, stops the engine it started.
  EXPECT_THAT(unit, HasSubstr("\nKillMode=mixed\n"));
  EXPECT_THAT(unit, HasSubstr("\nWantedBy=multi-user.target\n"));
  EXPECT_THAT(unit, HasSubstr("Description=Туннель tervik: держит подключение, пока окно закрыто.\n"));
}

TEST(CommandLine, InstallOverAnInstalledServiceReplacesIt) {
  FakeMachine m;
  m.installedAs("loaded");
  m.files["/etc/systemd/system/tervik.service"] = "old";
  Outcome o = runMain(m, {"install"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(m.lines,
              ElementsAre(kShow, kShow, "systemctl stop tervik.service", kShow, "systemctl disable tervik.service",
                          "remove /etc/systemd/system/tervik.service", "systemctl daemon-reload",
                          "write /etc/systemd/system/tervik.service", "systemctl daemon-reload",
                          "systemctl enable tervik.service", kResetFailed, "systemctl start tervik.service"));
}

TEST(CommandLine, FailuresOfSystemctlArePrinted) {
  Ran noSystemd;
  noSystemd.code = 1;
  noSystemd.err =
      "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
      "Failed to connect to bus: Host is down\n";
  // The 5 is systemctl's own code; the program still exits with 1, and only the text tells the
  // cause.
  Ran startFails;
  startFails.code = 5;
  startFails.err = "Failed to start tervik.service: Unit tervik.service not found.\n";

  struct Case {
    std::string word;
    std::string failing;
    Ran answer;
    std::string err;
  } cases[] = {
      {"install", kShow, noSystemd,
       "systemctl show: System has not been booted with systemd as init system (PID 1). Can't "
       "operate.; Failed to connect to bus: Host is down\n"},
      {"stop", kShow, noSystemd,
       "systemctl show: System has not been booted with systemd as init system (PID 1). Can't "
       "operate.; Failed to connect to bus: Host is down\n"},
      {"start", "systemctl start tervik.service", startFails,
       "systemctl start tervik.service: Failed to start tervik.service: Unit tervik.service not "
       "found.\n"},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    // Only this one command fails; the others exit 0. In the expected text the lines of stderr are
    // joined with "; " and the final line end is dropped before one is added back.
    m.answers[c.failing] = c.answer;
    Outcome o = runMain(m, {c.word});
    EXPECT_EQ(o.code, 1) << c.word;
    EXPECT_EQ(o.err, c.err);
  }

  // A program that says nothing still gets a reason.
  FakeMachine m;
  // Without a loaded unit, stop would succeed before reaching the systemctl call that fails here.
  m.installedAs("loaded");
  Ran silent;
  silent.code = 4;
  m.answers["systemctl stop tervik.service"] = silent;
  Outcome o = runMain(m, {"stop"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "systemctl stop tervik.service: код выхода 4\n");
}

TEST(CommandLine, UninstallRemovesUnitAndLeftRoutes) {
  FakeMachine m;
  m.installedAs("loaded");
  m.files["/etc/systemd/system/tervik.service"] = "unit";
  Outcome o = runMain(m, {"uninstall"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(m.lines,
              ElementsAre(kShow, "systemctl stop tervik.service", kShow, "systemctl disable tervik.service",
                          "remove /etc/systemd/system/tervik.service", "systemctl daemon-reload", "leftovers"));

  // Not installed: nothing to stop or remove, and the routes still go.
  FakeMachine n;
  n.installedAs("not-found");
  o = runMain(n, {"uninstall"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(n.lines, ElementsAre(kShow, kShow, "leftovers"));
}

TEST(CommandLine, StartStopAndOffAsRoot) {
  {
    FakeMachine m;  // start of a running service: systemctl says yes
    Outcome o = runMain(m, {"start"});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out + o.err, "");
    // The start count is cleared first, so switching the service off and on again many times a
    // day is never refused by the crash-restart limit.
    EXPECT_THAT(m.lines, ElementsAre(kResetFailed, "systemctl start tervik.service"));
  }
  {
    FakeMachine m;  // reset-failed complaining (nothing to clear) does not decide the outcome
    Ran r;
    r.code = 1;
    r.err = "Failed to reset failed state of unit tervik.service: Unit tervik.service not loaded.\n";
    m.answers[kResetFailed] = r;
    Outcome o = runMain(m, {"start"});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out + o.err, "");
  }
  {
    FakeMachine m;  // stop when not installed: success without a stop
    m.installedAs("not-found");
    Outcome o = runMain(m, {"stop"});
    EXPECT_EQ(o.code, 0);
    EXPECT_THAT(m.lines, ElementsAre(kShow));
  }
  {
    FakeMachine m;  // off: disconnect first, under its own limit, then stop
    m.installedAs("loaded");
    Outcome o = runMain(m, {"off"});
    EXPECT_EQ(o.code, 0);
    // What a crashed run left goes once the service is down.
    EXPECT_THAT(m.lines, ElementsAre("disconnect", kShow, "systemctl stop tervik.service", "leftovers"));
    ASSERT_TRUE(m.disconnectLimit);
    EXPECT_GT(*m.disconnectLimit, std::chrono::seconds(11));
    EXPECT_LE(*m.disconnectLimit, std::chrono::seconds(12));
    EXPECT_EQ(o.out,
              "Туннель tervik выключен, интернет идёт напрямую.\n"
              "Служба снова запустится после перезагрузки или кнопкой в окне.\n");
  }
  {
    FakeMachine m;  // off when not installed is still a success
    m.installedAs("not-found");
    Outcome o = runMain(m, {"off"});
    EXPECT_EQ(o.code, 0);
    EXPECT_THAT(o.out, HasSubstr("Туннель tervik выключен"));
  }
  {
    FakeMachine m;  // off that cannot stop the service
    m.installedAs("loaded");
    Ran r;
    r.code = 1;
    r.err = "Access denied\n";
    m.answers["systemctl stop tervik.service"] = r;
    Outcome o = runMain(m, {"off"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Не удалось выключить службу tervik: systemctl stop tervik.service: Access denied\n");
    EXPECT_THAT(m.lines, Not(Contains("leftovers"))) << "a service still up owns its tunnel";
  }
}

TEST(CommandLine, NotRootGoesThroughPkexec) {
  struct Case {
    std::string word;
    // The values are, in order, the start error, exit code, output and error output. Codes 126 and
    // 127 are pkexec's own, for a dismissed prompt and for missing authorization, and get a
    // message; 1 comes from the copy it ran.
    Ran answer;
    int code;
    std::string err;
  } cases[] = {
      {"start", Ran{{}, 0, "", ""}, 0, ""},
      {"off", Ran{{}, 0, "", ""}, 0, ""},
      {"stop", Ran{{}, 126, "", ""}, 1, "повышение прав не получено (pkexec: код 126)\n"},
      {"off", Ran{{}, 127, "", ""}, 1, "повышение прав не получено (pkexec: код 127)\n"},
      // The root copy failed and printed its own reason on the shared terminal.
      {"start", Ran{{}, 1, "", ""}, 1, ""},
      {"start", Ran{net::Error::New("pkexec: No such file or directory"), -1, "", ""}, 1,
       "pkexec не запустился: pkexec: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    m.root = false;
    m.answers["pkexec /opt/tervik/tervik-service " + c.word] = c.answer;
    Outcome o = runMain(m, {c.word});
    EXPECT_EQ(o.code, c.code) << c.word << " " << c.answer.code;
    EXPECT_EQ(o.err, c.err);
    // Not captured, so the root copy writes straight to the terminal. It is also the only command:
    // without root, no systemctl call is made here.
    EXPECT_THAT(m.lines, ElementsAre("[tty] pkexec /opt/tervik/tervik-service " + c.word));
    EXPECT_FALSE(m.disconnectLimit);  // the root copy does that
  }
}

TEST(UnitFile, ExecStartIsQuotedForSystemd) {
  auto t = UnitText("/opt/my tervik/100%/$HOME/a\"b\\c");
  ASSERT_TRUE(t.ok());
  // systemd expands % and $ in ExecStart even inside quotes, so both are doubled: 100% becomes
  // 100%% and $HOME becomes $$HOME. The quote and the backslash each get a backslash in front.
  EXPECT_THAT(*t, HasSubstr("\nExecStart=\"/opt/my tervik/100%%/$$HOME/a\\\"b\\\\c\"\n"));
  // A line end in the path would close ExecStart and begin another directive, so no unit text is
  // produced at all.
  EXPECT_FALSE(UnitText("/opt/a\nExecStartPre=/bin/evil").ok());
}

// The sandbox keeps what the service needs (the TUN device, rp_filter under /proc/sys, every
// account's /proc, the resolver file's folder, the socket) and takes the rest.
TEST(UnitFile, SandboxKeepsWhatTheServiceNeeds) {
  auto t = UnitText("/usr/lib/tervik/tervik-service");
  ASSERT_TRUE(t.ok());
  for (const char* line :
       {"NoNewPrivileges=yes",
        "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE CAP_SYS_PTRACE CAP_SETGID",
        "ProtectSystem=strict", "ReadWritePaths=/etc /run", "StateDirectory=tervik", "StateDirectoryMode=0700",
        "ProtectHome=yes", "PrivateTmp=yes", "DevicePolicy=closed", "DeviceAllow=/dev/net/tun rw",
        "RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6", "SystemCallFilter=@system-service",
        "SystemCallArchitectures=native", "RestrictNamespaces=yes", "UMask=0077"}) {
    EXPECT_THAT(*t, HasSubstr(std::string("\n") + line + "\n")) << line;
  }
  for (const char* never : {"ProtectKernelTunables", "PrivateDevices", "ProtectProc", "ProcSubset", "PrivateNetwork",
                            "PrivateUsers", "User=", "DynamicUser", "ProtectSystem=full", "CAP_SYS_ADMIN"}) {
    EXPECT_THAT(*t, Not(HasSubstr(never))) << never;
  }
  // Everything stays in [Service].
  size_t service = t->find("\n[Service]\n"), install = t->find("\n[Install]\n");
  EXPECT_LT(service, t->find("NoNewPrivileges"));
  EXPECT_GT(install, t->find("SystemCallErrorNumber=EPERM"));
}

TEST(RealRunner, RunsAnArgumentVectorAndCapturesOutput) {
  System sys = RealSystem();
  // Each word is one argument: the ';' reaches the program as text, no shell is involved.
  Ran r = sys.run({"printf", "%s|", "a b", ";", "$HOME"}, true);
  ASSERT_TRUE((r.error).ok()) << r.error.text();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "a b|;|$HOME|");

  // An exit code of 3 comes back in code, with the two output streams kept apart.
  r = sys.run({"sh", "-c", "echo out; echo err >&2; exit 3"}, true);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");

  // A program that cannot be started is reported through error, which callers must check apart
  // from the exit code.
  r = sys.run({"/nonexistent/tervik-nothing"}, true);
  EXPECT_FALSE(r.error.ok());
}

}  // namespace
}  // namespace tervik::service
