/*
 * Exercises the logger on real files in a temporary directory: line format, appending, rotation by
 * size, concurrent writers, and refusal of anything but a regular file. The tests build their own
 * Logger instead of sharing Log(), and read files back while the logger still has them open. That
 * works because Print hands its line straight to the write call and buffers nothing.
 */
#include "client/net/log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "client/net/testing/tempdir.h"

namespace tervik::net {
namespace {

TEST(Logger, LinesWithLocalTimePrefix) {
  testing::TempDir dir;
  Logger log;
  ASSERT_TRUE((log.Open(dir.file("service.log"))).ok());
  log.Print("старт");
  log.Print("с переводом строки\n");
  log.Printf("{} за {}", "готово", "5s");
  // An empty message still makes a line: the prefix and a line feed.
  log.Print("");

  std::string text = dir.read("service.log");
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u) << text;
  const std::string msgs[] = {"старт", "с переводом строки", "готово за 5s", ""};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))"))) << lines[i];
    // The prefix is 20 characters: 10 of date, a space, 8 of time, a space.
    EXPECT_EQ(lines[i].substr(20), msgs[i]);
  }
  EXPECT_TRUE(std::regex_match(LogPrefix(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")));

  struct stat st {};
  ASSERT_EQ(stat(dir.file("service.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Lines that a local account can cause at will once grew the log without end while the service ran.
TEST(Logger, GrowingFileIsRotatedWhileRunning) {
  testing::TempDir dir;
  // Open starts counting from the existing size, here 901 bytes. The first lines take 35 bytes
  // each (20 of prefix, 12 for the Cyrillic word in UTF-8, a space, a digit, a line feed), so the
  // third brings the file to 1006 and causes the first rotation.
  dir.write("service.log", std::string(900, 'x') + "\n");
  Logger log;
  ASSERT_TRUE(log.Open(dir.file("service.log")).ok());
  log.RotateAbove(1000);
  for (int i = 0; i < 200; ++i) log.Printf("строка {}", i);
  const std::string now = dir.read("service.log"), before = dir.read("service.log.1");
  // The size is checked after the write, so a file can pass the limit by part of one line; 1100
  // leaves room for that.
  EXPECT_LE(now.size(), 1100u);
  EXPECT_LE(before.size(), 1100u);
  EXPECT_NE(now.find("строка 199\n"), std::string::npos);
  EXPECT_EQ(now.find("строка 0\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(dir.file("service.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Logger, AppendsAndReopens) {
  testing::TempDir dir;
  dir.write("a.log", "old\n");
  Logger log;
  ASSERT_TRUE((log.Open(dir.file("a.log"))).ok());
  log.Print("one");
  ASSERT_TRUE((log.Open(dir.file("b.log"))).ok());
  log.Print("two");
  EXPECT_EQ(dir.read("a.log").substr(0, 4), "old\n");
  EXPECT_NE(dir.read("a.log").find("one\n"), std::string::npos);
  EXPECT_EQ(dir.read("b.log").find("one"), std::string::npos);
  // Opening creates a missing file but not its missing parent folder.
  EXPECT_FALSE(log.Open(dir.file("missing/dir.log")).ok());
}

TEST(Logger, ConcurrentLinesStayWhole) {
  testing::TempDir dir;
  Logger log;
  ASSERT_TRUE((log.Open(dir.file("c.log"))).ok());
  const std::string body(300, 'x');
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&, t] {
      // t is captured by value, since the loop changes it while the thread runs.
      for (int i = 0; i < 200; i++) log.Printf("t{} {}", t, body);
    });
  for (auto& t : ts) t.join();
  std::istringstream in(dir.read("c.log"));
  int n = 0;
  for (std::string l; std::getline(in, l); n++)
    ASSERT_TRUE(std::regex_match(l, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} t\d x{300})"))) << l;
  // The pattern above catches mixed or torn lines; the count catches lost ones.
  EXPECT_EQ(n, 8 * 200);
}

TEST(Logger, OpensOnlyARegularFileNeverThroughALink) {
  testing::TempDir dir;
  const std::string victim = dir.write("victim", "do not touch\n");
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
  };
  const std::vector<Case> cases = {
      {"a link to a file", [&](const std::string& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); }},
      {"a dangling link", [&](const std::string& p) { ASSERT_EQ(::symlink(dir.file("made").c_str(), p.c_str()), 0); }},
      {"a link to /dev/null", [&](const std::string& p) { ASSERT_EQ(::symlink("/dev/null", p.c_str()), 0); }},
      {"a FIFO", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a directory", [&](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
  };
  for (const auto& c : cases) {
    // The index comes from the element's address, so c must stay a reference into cases; it gives
    // each case its own path.
    const std::string p = dir.file(std::string("log-") + std::to_string(&c - cases.data()));
    c.plant(p);
    Logger log;
    // A FIFO nobody reads must not hang the open; should it, a reader is attached after a while to free
    // it, and the open then wrongly succeeds.
    auto opened = std::async(std::launch::async, [&] { return log.Open(p); });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      int r = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
      opened.wait();
      if (r >= 0) ::close(r);
    }
    EXPECT_FALSE(opened.get().ok()) << c.name;
    // After the refused open the logger still writes to standard error, so this line must not
    // reach the victim checked below.
    log.Print("через ссылку");
  }
  EXPECT_EQ(dir.read("victim"), "do not touch\n");
  // Creating a file through the dangling link would have made its target.
  EXPECT_FALSE(std::filesystem::exists(dir.file("made")));
}

TEST(Logger, PutsOwnerOnlyRightsBack) {
  testing::TempDir dir;
  const std::string p = dir.write("service.log", "old\n");
  // An explicit chmod, so the starting mode does not depend on the umask.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  Logger log;
  ASSERT_TRUE(log.Open(p).ok());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace tervik::net
