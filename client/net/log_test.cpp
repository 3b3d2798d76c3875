#include "client/net/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  log.Print("");

  std::string text = dir.read("service.log");
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u) << text;
  const std::string msgs[] = {"старт", "с переводом строки", "готово за 5s", ""};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))")))
        << lines[i];
    EXPECT_EQ(lines[i].substr(20), msgs[i]);
  }
  EXPECT_TRUE(std::regex_match(LogPrefix(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")));

  struct stat st{};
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
      for (int i = 0; i < 200; i++) log.Printf("t{} {}", t, body);
    });
  for (auto& t : ts) t.join();
  std::istringstream in(dir.read("c.log"));
  int n = 0;
  for (std::string l; std::getline(in, l); n++)
    ASSERT_TRUE(std::regex_match(l, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} t\d x{300})"))) << l;
  EXPECT_EQ(n, 8 * 200);
}

}  // namespace
}  // namespace tervik::net
