#include "client/procs/procs.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace tervik::procs {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<Proc> Named(std::initializer_list<const char*> names) {
  std::vector<Proc> out;
  for (const char* n : names) out.push_back({n, std::string("/opt/") + n});
  return out;
}

std::vector<std::string> NamesOf(const std::vector<Proc>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.Name);
  return out;
}

TEST(ProcTables, Names) {
  ASSERT_EQ(OtherClientNames().size(), 18u);
  EXPECT_EQ(OtherClientNames()[10], "xray");
  EXPECT_EQ(HiddenNames().size(), 30u);
}

TEST(OtherClientsOf, MatchesWholeBaseNamesOncePerClient) {
  struct Case {
    const char* name;
    std::vector<Proc> procs;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"first spelling wins", Named({"Clash.exe", "clash.exe", "bash"}), {"Clash.exe"}},
      {"only one .exe dropped", Named({"outline.exe.exe", "outline"}), {"outline"}},
      {"whole names only", Named({"xray-helper", "myclash", "sing-box"}), {"sing-box"}},
      {"table order does not matter", Named({"Outline.EXE", "HAPP", "xray"}), {"Outline.EXE", "HAPP", "xray"}},
      {"short names", Named({".exe", "exe", ""}), {}},
      {"none", Named({"bash", "sleep"}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(OtherClients(c.procs), c.want) << c.name;
}

TEST(RunningOf, FirstOfEachNameHiddenLeftOutSorted) {
  auto got = Running(Named({"svchost.exe", "Code.exe", "zsh", "code.exe", "Code.exe", "SVCHOST.EXE", "Tervik.exe",
                            "alpha", "Code.exe", "System"}));
  EXPECT_THAT(NamesOf(got), ElementsAre("alpha", "Code.exe", "zsh"));
  EXPECT_EQ(got[1].Path, "/opt/Code.exe") << "the first process of a name is kept";
  // Byte-wise order of the lower-cased names: digits and capitals sort as their lower forms do.
  EXPECT_THAT(NamesOf(Running(Named({"b", "B_", "a2", "A1"}))), ElementsAre("A1", "a2", "b", "B_"));
  // Cyrillic names fold to one name in any case and sort after ASCII, byte by byte.
  EXPECT_THAT(NamesOf(Running(Named({"Блокнот.exe", "zsh", "БЛОКНОТ.EXE", "Ёлка", "абв"}))),
              ElementsAre("zsh", "абв", "Блокнот.exe", "Ёлка"));
}

TEST(ProcJson, PathOmittedWhenEmpty) {
  EXPECT_EQ(core::Dump(core::Json(Proc{"bash", ""})), R"({"name":"bash"})");
  EXPECT_EQ(core::Dump(core::Json(Proc{"bash", "/bin/bash"})), R"({"name":"bash","path":"/bin/bash"})");
  EXPECT_EQ(core::Json::parse(R"({"name":"x","path":3})").get<Proc>(), (Proc{"x", ""}));
}

// Real processes: copies of sleep under the names of other clients, stopped at the end.
class Sleepers : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tervik-procs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (pid_t p : orphans_) kill(p, SIGKILL);  // reaped by init
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  // Started through a short-lived shell, so the process is not a child of this program (the
  // service's own children are never other clients).
  pid_t StartForeign(const std::string& name) {
    std::string exe = dir_ + "/" + name;
    if (!std::filesystem::exists(exe)) std::filesystem::copy_file("/bin/sleep", exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    std::string pidfile = dir_ + "/pid";
    std::string script = "\"$0\" 300 >/dev/null 2>&1 </dev/null & echo $! >\"$1\"";
    char* argv[] = {
        const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), script.data(), exe.data(), pidfile.data(), nullptr};
    pid_t sh = -1;
    EXPECT_EQ(posix_spawn(&sh, "/bin/sh", nullptr, nullptr, argv, environ), 0);
    waitpid(sh, nullptr, 0);
    pid_t pid = -1;
    std::ifstream(pidfile) >> pid;
    EXPECT_GT(pid, 0);
    orphans_.push_back(pid);
    return pid;
  }
  pid_t Start(const std::string& name) {
    std::string exe = dir_ + "/" + name;
    if (!std::filesystem::exists(exe)) std::filesystem::copy_file("/bin/sleep", exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("300"), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    pids_.push_back(pid);
    return pid;
  }
  // The processes of this test, as list() gives them.
  std::vector<Proc> Mine() {
    std::vector<Proc> out;
    for (auto& p : list())
      if (p.Path.rfind(dir_ + "/", 0) == 0) out.push_back(p);
    return out;
  }
  bool WaitStarted(size_t n) {
    for (int i = 0; i < 500; i++) {
      if (Mine().size() >= n) return true;
      usleep(10000);
    }
    return false;
  }

  std::string dir_;
  std::vector<pid_t> pids_;
  std::vector<pid_t> orphans_;
};

TEST_F(Sleepers, ListGivesNamesAndPaths) {
  pid_t pid = Start("Clash");
  ASSERT_TRUE(WaitStarted(1));
  EXPECT_EQ(path(pid), dir_ + "/Clash");
  EXPECT_EQ(path(pid), std::filesystem::canonical("/proc/" + std::to_string(pid) + "/exe").string());
  EXPECT_EQ(path(999999999), "");
  EXPECT_THAT(Mine(), ElementsAre(Proc{"Clash", dir_ + "/Clash", pid}));
  EXPECT_EQ(parent(pid), getpid());
  EXPECT_TRUE(ownChild(pid));
  EXPECT_FALSE(ownChild(getpid()));

  // The test program itself is listed with its own path.
  auto all = list();
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const Proc& p) { return p.Path == self; }));
}

TEST_F(Sleepers, OtherClientsAndRunningOverRealProcesses) {
  // Started in this order, so their process ids (and the list order) follow it.
  for (const char* n : {"Clash", "clash", "outline.exe.exe", "sing-box.exe", "Code", "Code", "code"}) StartForeign(n);
  Start("xray");  // a child of this program, like the service's own engine
  ASSERT_TRUE(WaitStarted(8));
  auto mine = Mine();
  EXPECT_THAT(OtherClients(mine), ElementsAre("Clash", "sing-box.exe"));
  EXPECT_THAT(NamesOf(Running(mine)), ElementsAre("Clash", "Code", "outline.exe.exe", "sing-box.exe", "xray"));
  // The real lister (the default) sees them too.
  auto all = OtherClients();
  EXPECT_NE(std::find(all.begin(), all.end(), "sing-box.exe"), all.end());
  // A replaced lister is what the daemon's tests use.
  EXPECT_THAT(OtherClients([] { return Named({"mihomo"}); }), ElementsAre("mihomo"));
}

TEST_F(Sleepers, DeletedExecutableKeepsItsName) {
  pid_t pid = StartForeign("happ");
  ASSERT_TRUE(WaitStarted(1));
  std::filesystem::remove(dir_ + "/happ");
  EXPECT_EQ(path(pid), dir_ + "/happ");
  EXPECT_THAT(OtherClients(Mine()), ElementsAre("happ"));
}

}  // namespace
}  // namespace tervik::procs
