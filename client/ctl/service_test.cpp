// tervikctl as a process against the real service (tervik-service debug on temporary paths), and
// against no service at all. The service runs in a network namespace of its own with nothing but
// an unconfigured loopback, so its start-up downloads fail at once and nothing leaves the machine;
// the socket is a file, which both namespaces reach.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "client/core/json.h"
#include "client/core/profile.h"
#include "client/ipc/pipe.h"
#include "client/net/fd.h"
#include "client/core/base64.h"
#include "client/net/testing/poll.h"
#include "client/net/testing/servers.h"
#include "client/net/testing/tempdir.h"
#include "client/net/testing/testca.h"
#include "client/sysnet/netns_testutil.h"

namespace tervik::ctl {
namespace {

using namespace std::chrono_literals;
using net::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Both programs are built beside this test: build/client/ctl and build/client/service.
std::string built(const std::string& rel) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  auto p = self.parent_path() / rel;
  return std::filesystem::exists(p) ? std::filesystem::weakly_canonical(p).string() : "";
}

std::string ctlPath() { return built("tervikctl"); }
std::string servicePath() { return built("../service/tervik-service"); }

std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// Waits for pid at most limit, then kills it; the exit code, 128+signal, or -1 when it was killed
// for running too long.
int reap(pid_t pid, net::Duration limit) {
  int st = 0;
  if (net::testing::Eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; },
                               std::chrono::duration_cast<std::chrono::milliseconds>(limit)))
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  return -1;
}

struct Ran {
  int code = -1;
  std::string out, err;
};

// Runs tervikctl with args, as uid when given, with its two streams captured.
Ran ctl(std::vector<std::string> args, uid_t uid = uid_t(-1), std::string exe = ctlPath()) {
  args.insert(args.begin(), exe);
  int o[2], e[2];
  if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) return {};
  std::vector<char*> argv = argvOf(args);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(o[1], 1);
    ::dup2(e[1], 2);
    if (uid != uid_t(-1) && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
      _exit(126);
    }
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(o[1]);
  ::close(e[1]);
  net::Fd out(o[0]), err(e[0]);
  Ran r;
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open = 2;
  auto end = net::Clock::now() + 150s;  // past the longest op limit: only a hang trips it
  while (open > 0 && net::Clock::now() < end) {
    if (::poll(fds, 2, 100) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, size_t(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  r.code = reap(pid, 5s);
  return r;
}

// tervik-service debug in the test's network namespace, trusting the test CA; stopped with SIGTERM
// at the end.
class Service {
 public:
  Service(const TempDir& tmp, const std::string& netns) : sock_(tmp.file("s.sock")) {
    std::vector<std::string> args = {
        servicePath(), "debug", "--data",        tmp.file("data"), "--socket",
        sock_,         "--key", tmp.file("key"), "--ca",           net::testing::TestCA::Shared().caFile()};
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    net::Fd nsFd(::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!nsFd.valid()) return;
    std::vector<char*> argv = argvOf(args);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setns(nsFd.get(), CLONE_NEWNET) != 0) _exit(125);
      ::dup2(p[1], 1);
      ::dup2(p[1], 2);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(p[1]);
    out_.reset(p[0]);
  }
  ~Service() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    reap(pid_, 30s);
  }

  // Reads the service's output until it says it serves, or ends.
  bool ready() {
    std::string seen;
    char buf[512];
    while (seen.find("работаю") == std::string::npos) {
      ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) {
        ADD_FAILURE() << "the service did not start: " << seen;
        return false;
      }
      seen.append(buf, size_t(n));
    }
    return true;
  }

  const std::string& socket() const { return sock_; }

  // The same exchange made directly, to compare with what tervikctl printed, or to set the
  // service up as a user would.
  ipc::Response call(const std::string& op, const std::string& id = "", const std::string& sub = "") {
    ipc::Request req;
    req.Op = op;
    req.ID = id;
    req.Sub = sub;
    auto r = ipc::Call(net::Context().WithTimeout(120s), req, sock_);
    EXPECT_TRUE(r.ok()) << op << ": " << r.error().text();
    return r.ok() ? *r : ipc::Response{};
  }

 private:
  std::string sock_;
  pid_t pid_ = -1;
  net::Fd out_;
};

class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ctlPath().empty()) << "tervikctl not built";
    ASSERT_FALSE(servicePath().empty()) << "tervik-service not built";
    std::string why;
    ns_ = sysnet::testing::NetNs::Create(&why);
    if (!ns_) GTEST_SKIP() << why;
    svc_ = std::make_unique<Service>(tmp_, ns_->name());
    ASSERT_TRUE(svc_->ready());
    seed();
  }

  Ran run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", svc_->socket()});
    return ctl(std::move(args));
  }

  // What the service is given, through the pipe, before the case runs.
  virtual void seed() {}

  TempDir tmp_;
  std::unique_ptr<sysnet::testing::NetNs> ns_;
  std::unique_ptr<Service> svc_;
};

// A subscription of three profiles in two groups, served inside the service's namespace and set
// through the pipe, as the window sets it.
class WithProfiles : public Live {
 protected:
  void seed() override {
    std::string doc;
    for (const char* link : {
             "vless://8c6a4f1e-0b4e-4d0e-9a55-0f3a1c2b7d90@203.0.113.5:443?security=tls&sni=a.example"
             "#%D0%93%D0%B5%D1%80%D0%BC%D0%B0%D0%BD%D0%B8%D1%8F%20%C2%B7%20VLESS",
             "hy2://secret@203.0.113.6:8443#%D0%93%D0%B5%D1%80%D0%BC%D0%B0%D0%BD%D0%B8%D1%8F%20%C2%B7%20Hysteria",
             "vless://8c6a4f1e-0b4e-4d0e-9a55-0f3a1c2b7d91@203.0.113.7:9443?security=tls&sni=b.example"
             "#%D0%9D%D0%B8%D0%B4%D0%B5%D1%80%D0%BB%D0%B0%D0%BD%D0%B4%D1%8B",
         }) {
      auto p = core::ParseLink(link);
      ASSERT_TRUE(p.ok()) << link << ": " << p.error().text();
      profiles_.push_back(*p);
      doc += std::string(link) + "\n";
    }
    server_ = ns_->In([&] {
      auto s = std::make_unique<net::testing::HttpsServer>();
      s->server().Get("/s/0123456789abcdef", [this, doc](const httplib::Request&, httplib::Response& res) {
        if (gone_) {
          res.status = 404;
          return;
        }
        res.set_content(core::Base64Encode(doc, core::Base64Alphabet::Standard, true), "text/plain");
      });
      s->start();
      return s;
    });
    ipc::Response set = svc_->call("set_sub", "", server_->url() + "/s/0123456789abcdef");
    ASSERT_TRUE(set.OK) << set.Error;
  }

  std::vector<core::Profile> profiles_;
  std::atomic<bool> gone_{false};  // the subscription no longer served
  std::unique_ptr<net::testing::HttpsServer> server_;
};

TEST(Stopped, EveryCommandSaysTheServiceDoesNotAnswer) {
  ASSERT_FALSE(ctlPath().empty()) << "tervikctl not built";
  TempDir tmp;
  // A socket file that nobody listens on, as a crashed service leaves it, and no file at all.
  std::string stale = tmp.file("stale.sock");
  {
    net::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", stale.c_str());
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  for (const std::string& sock : {tmp.file("none.sock"), stale}) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"status"}, {"connect"}, {"disconnect"}, {"select", "auto"}, {"servers"}, {"--json", "diag"}}) {
      std::string what = sock + " " + args.back();
      args.insert(args.begin(), {"--socket", sock});
      auto start = net::Clock::now();
      Ran r = ctl(args);
      EXPECT_EQ(r.code, 1) << what;
      EXPECT_EQ(r.err, "служба tervik не отвечает\n") << what;
      EXPECT_EQ(r.out, "") << what;
      // Connecting is limited to 3 s whatever the op's own limit (120 s for connect).
      EXPECT_LT(net::Clock::now() - start, 30s) << what;
    }
  }
}

TEST(Stopped, UsageErrorsComeBeforeAnyCall) {
  ASSERT_FALSE(ctlPath().empty());
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{}, {"nonsense"}, {"select"}, {"status", "extra"}, {"--bogus"}}) {
    args.insert(args.begin(), {"--socket", "/nonexistent/s.sock"});
    Ran r = ctl(args);
    EXPECT_EQ(r.code, 2) << args.back();
    EXPECT_THAT(r.err, StartsWith("tervikctl: ")) << args.back();
    EXPECT_THAT(r.err, HasSubstr("\n\nИспользование: tervikctl")) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
  }
  Ran help = ctl({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, StartsWith("Использование: tervikctl"));
}

TEST_F(Live, StatusReadableAndAsJson) {
  ipc::Response direct = svc_->call("status");
  ASSERT_TRUE(direct.Status);

  Ran r = run({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, StartsWith("Состояние: выключен\n"));
  EXPECT_THAT(r.out, HasSubstr("Выбор: авто\n"));
  EXPECT_THAT(r.out, HasSubstr("Подписка: нет\n"));
  EXPECT_THAT(r.out, HasSubstr("Служба: версия " + direct.Status->Version + "\n"));

  Ran j = run({"status", "--json"});
  EXPECT_EQ(j.code, 0) << j.err;
  ASSERT_FALSE(j.out.empty());
  EXPECT_EQ(j.out.find('\n'), j.out.size() - 1) << "one line";
  core::Json got = core::Json::parse(j.out, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << j.out;
  // Compact, in the record's key order: what Call read, written back the way the service writes it.
  EXPECT_EQ(core::Dump(got) + "\n", j.out);
  ipc::Response back = ipc::ResponseFromJson(got);
  EXPECT_TRUE(back.OK);
  ASSERT_TRUE(back.Status);
  EXPECT_EQ(back.Status->State, "off");
  EXPECT_EQ(back.Status->Version, direct.Status->Version);
}

// Whatever the service makes of these today (some are not built yet and answer an error), tervikctl
// prints the service's error as it came, or the answer, and its exit code says which.
TEST_F(Live, AnswersAndErrorsAsTheServiceGivesThem) {
  struct Case {
    std::vector<std::string> args;
    std::string op, id, sub;
  } cases[] = {
      {{"refresh"}, "refresh", "", ""},  // no subscription yet
      {{"ping"}, "ping", "", ""},
      {{"servers"}, "profiles", "", ""},
      {{"check"}, "check", "", ""},
      {{"routes"}, "routes", "", ""},
      {{"diag"}, "diag", "", ""},
      {{"sub", "http://127.0.0.1:9/sub"}, "set_sub", "", "http://127.0.0.1:9/sub"},
      {{"sub", "https://127.0.0.1:9/sub"}, "set_sub", "", "https://127.0.0.1:9/sub"},
      {{"sub", "not a link"}, "set_sub", "", "not a link"},
  };
  for (const auto& c : cases) {
    ipc::Response direct = svc_->call(c.op, c.id, c.sub);
    for (bool json : {false, true}) {
      std::vector<std::string> args = c.args;
      if (json) args.push_back("--json");
      Ran r = run(args);
      std::string what = c.op + (json ? " --json" : "");
      if (!direct.OK) {
        EXPECT_FALSE(direct.Error.empty()) << what;
        EXPECT_EQ(r.code, 1) << what;
        EXPECT_EQ(r.err, direct.Error + "\n") << what;
      } else {
        EXPECT_EQ(r.code, 0) << what << ": " << r.err;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_FALSE(r.out.empty()) << what;
      }
      if (json) {
        core::Json got = core::Json::parse(r.out, nullptr, false);
        ASSERT_TRUE(got.is_object()) << what << ": " << r.out;
        EXPECT_EQ(got.value("ok", true), direct.OK) << what;
        EXPECT_EQ(got.value("error", std::string()), direct.Error) << what;
      } else if (!direct.OK) {
        EXPECT_EQ(r.out, "") << what;
      }
    }
  }
  // A refused address stores nothing.
  ipc::Response after = svc_->call("status");
  ASSERT_TRUE(after.Status);
  EXPECT_FALSE(after.Status->HasSub);
}

TEST_F(Live, SelectIsKeptAndShown) {
  Ran r = run({"select", "0123456789"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Выбор: 0123456789\n"));
  ipc::Response s = svc_->call("status");
  ASSERT_TRUE(s.Status);
  EXPECT_EQ(s.Status->Selected, "0123456789");

  r = run({"select", "auto"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Выбор: авто\n"));
  s = svc_->call("status");
  ASSERT_TRUE(s.Status);
  EXPECT_EQ(s.Status->Selected, "auto");
}

TEST_F(Live, ConnectWithoutProfilesFailsThenDisconnect) {
  Ran r = run({"connect"});
  ipc::Response s = svc_->call("status");
  ASSERT_TRUE(s.Status);
  ASSERT_NE(s.Status->State, "on") << "nothing to connect to";
  EXPECT_EQ(r.code, 1);
  if (!s.Status->Error.empty()) {
    EXPECT_EQ(r.err, s.Status->Error + "\n");
  }
  EXPECT_THAT(r.out, StartsWith("Состояние: "));

  r = run({"disconnect"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, StartsWith("Состояние: выключен\n"));
  s = svc_->call("status");
  ASSERT_TRUE(s.Status);
  EXPECT_EQ(s.Status->State, "off");
}

// The socket's account rule holds for tervikctl as for any client: an ordinary account is
// answered, a system account is closed on without an answer.
TEST_F(Live, OrdinaryAccountIsAnsweredSystemAccountIsNot) {
  // The accounts must reach the socket and the program.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  std::string exe = tmp_.file("tervikctl");
  std::filesystem::copy_file(ctlPath(), exe);
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);

  Ran user = ctl({"--socket", svc_->socket(), "status"}, 1000, exe);
  EXPECT_EQ(user.code, 0) << user.err;
  EXPECT_THAT(user.out, StartsWith("Состояние: выключен\n"));

  Ran sys = ctl({"--socket", svc_->socket(), "status"}, 999, exe);
  EXPECT_EQ(sys.code, 1);
  EXPECT_THAT(sys.err, StartsWith("служба не ответила на «status»: ")) << sys.err;
  EXPECT_EQ(sys.out, "");
}

TEST_F(WithProfiles, ServersListAndSelectByID) {
  ASSERT_EQ(profiles_.size(), 3u);
  Ran st = run({"status"});
  EXPECT_EQ(st.code, 0) << st.err;
  EXPECT_THAT(st.out, HasSubstr("Подписка: есть, профилей: 3, обновлена 20"));

  Ran r = run({"servers"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Header, one row per profile, then the choice; nobody has measured anything.
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(r.out.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_THAT(lines[0], HasSubstr("ID"));
  EXPECT_THAT(lines[0], HasSubstr("Группа"));
  EXPECT_THAT(lines[0], HasSubstr("Задержка"));
  EXPECT_THAT(lines[1], HasSubstr(profiles_[0].ID + "  Германия"));
  EXPECT_THAT(lines[1], HasSubstr("VLESS"));
  EXPECT_THAT(lines[2], HasSubstr(profiles_[1].ID + "  Германия"));
  EXPECT_THAT(lines[2], HasSubstr("Hysteria"));
  // The exit country comes last, as the window lists it.
  EXPECT_THAT(lines[3], HasSubstr(profiles_[2].ID + "  Нидерланды"));
  for (int i = 1; i <= 3; ++i) EXPECT_THAT(lines[i], HasSubstr("не замерен"));
  EXPECT_EQ(lines[4], "Выбор: авто");

  Ran sel = run({"select", profiles_[1].ID});
  EXPECT_EQ(sel.code, 0) << sel.err;
  EXPECT_THAT(sel.out, HasSubstr("Выбор: " + profiles_[1].ID + "\n"));
  r = run({"servers"});
  EXPECT_THAT(r.out, HasSubstr("\n* " + profiles_[1].ID + "  "));
  EXPECT_THAT(r.out, Not(HasSubstr("Выбор: авто")));

  // The JSON form carries the public profiles only.
  Ran j = run({"--json", "servers"});
  EXPECT_EQ(j.code, 0) << j.err;
  core::Json got = core::Json::parse(j.out, nullptr, false);
  ASSERT_TRUE(got.is_object()) << j.out;
  ASSERT_EQ(got["profiles"].size(), 3u);
  EXPECT_EQ(got["profiles"][0]["id"], profiles_[0].ID);
  EXPECT_EQ(got["profiles"][0]["ping"], 0);
  EXPECT_FALSE(got["profiles"][0].contains("outbound"));
  EXPECT_THAT(j.out, Not(HasSubstr("8c6a4f1e")));
}

TEST_F(WithProfiles, RefreshThatCannotDownloadSaysWhy) {
  gone_ = true;
  ipc::Response direct = svc_->call("refresh");
  ASSERT_FALSE(direct.OK) << "the subscription is no longer served";
  Ran r = run({"refresh"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, direct.Error + "\n");
  // The address is redacted by the service before it reaches the shell.
  EXPECT_THAT(r.err, Not(HasSubstr("0123456789abcdef")));
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tervik::ctl
