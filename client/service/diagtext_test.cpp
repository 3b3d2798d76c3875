/*
 * Checks the relative-time text, the reading of a log's end and the version text by their exact
 * output. Most tests walk a table of inputs and expected strings, and each failure prints the case
 * that caused it. The file tests build real files, links and pipes in a temporary directory of
 * their own, so no state passes from one test to another.
 */
#include "client/service/diagtext.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "client/net/testing/tempdir.h"

namespace tervik::service {
namespace {

using namespace std::chrono_literals;
using net::testing::TempDir;

TEST(Ago, FormsAtTheirBounds) {
  // A fixed moment keeps the table independent of the real clock.
  const Time now =
      std::chrono::floor<std::chrono::microseconds>(std::chrono::sys_days{std::chrono::year{2026} / 12 / 21}) + 3h;
  // The offset is subtracted from now, so a negative one gives a time in the future. Pairs on both
  // sides of a bound pin it: 59.999999 s is still "только что", while 60 s is already one minute.
  struct Case {
    std::chrono::microseconds before;
    const char* want;
  } cases[] = {
      {0s, "только что"},
      {-30s, "только что"},  // a clock set back
      {-5h, "только что"},
      {59s + 999999us, "только что"},
      {60s, "1 мин назад"},
      {90s, "1 мин назад"},
      {59min + 59s, "59 мин назад"},
      {1h, "1 ч назад"},
      {47h + 59min, "47 ч назад"},
      {48h, "2 дн назад"},
      {71h + 59min, "2 дн назад"},
      {72h, "3 дн назад"},
      {24h * 400, "400 дн назад"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ago(now - c.before, now), c.want) << c.before.count();
  }
  EXPECT_EQ(ago(kZeroTime, now), "никогда");
  // The one-argument form reads the clock itself, so it is checked only where the answer does not
  // depend on the current time.
  EXPECT_EQ(ago(kZeroTime), "никогда");
}

// Both ends are included: numbered(81, 200) is exactly 120 lines.
std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "строка " + std::to_string(i) + "\n";
  return s;
}

TEST(Tail, LastLinesOfSmallFiles) {
  struct Case {
    const char* name;
    std::string data;
    size_t lines;
    // For "x\n\ny\n" with 2 lines, the final feed counts for nothing, the last two lines are the
    // empty one and "y", and the result is "\ny\n".
    std::string want;
  } cases[] = {
      {"empty", "", 120, "\n"},
      {"only line feeds", "\n\n\n", 120, "\n"},
      {"fewer than asked", "a\nb\n", 120, "a\nb\n"},
      {"no final line feed", "a\nb", 120, "a\nb\n"},
      {"no final line feed, cut", "a\nb\nc", 2, "b\nc\n"},
      {"trailing feeds removed", "a\nb\n\n\n", 1, "b\n"},
      {"empty lines inside kept", "x\n\ny\n", 2, "\ny\n"},
      {"single line", "один", 120, "один\n"},
      {"carriage returns stay", "a\r\nb\r\n", 1, "b\r\n"},
      {"exactly the count", numbered(1, 120), 120, numbered(1, 120)},
      {"more than the count", numbered(1, 200), 120, numbered(81, 200)},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::string path = tmp.write("f.log", c.data);
    EXPECT_EQ(tail(path, c.lines), c.want) << c.name;
  }
}

TEST(Tail, LargeFileReadsOnlyItsEnd) {
  TempDir tmp;
  std::string path = tmp.file("service.log");
  {
    std::ofstream f(path, std::ios::binary);
    // 10 MB of short lines, then one line longer than the window that is read.
    std::string chunk = numbered(1, 1000);
    while (f.tellp() < 10'000'000) f << chunk;
    // 300000 bytes exceed the 262144-byte window by 37856, so the cut falls inside this line.
    f << std::string(300000, 'z');
  }
  // The last line alone is past the window: only its last kTailBytes can have been read.
  EXPECT_EQ(tail(path, 120), std::string(kTailBytes, 'z') + "\n");

  {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    // The leading feed ends the long line. The 500 new lines take under 9 KB, so the window still
    // reaches back into it and the line count, not the window, decides the result: 381 to 500 is
    // 120 lines.
    f << "\n" << numbered(1, 500);
  }
  EXPECT_EQ(tail(path, 120), numbered(381, 500));
}

TEST(Tail, WhatIsNotAPlainFileReadsAsMissing) {
  TempDir tmp;
  std::string real = tmp.write("real.log", "секрет\n");
  // The link's target is a readable file, so a missing result can only come from refusing the
  // link.
  ASSERT_EQ(::symlink(real.c_str(), tmp.file("link.log").c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp.file("fifo.log").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(tmp.file("dir.log").c_str(), 0700), 0);
  struct Case {
    const char* name;
  } cases[] = {{"missing.log"}, {"link.log"}, {"fifo.log"}, {"dir.log"}};
  for (const auto& c : cases) {
    // A FIFO without a writer would block an ordinary open for ever.
    EXPECT_EQ(tail(tmp.file(c.name), 120), "(нет)\n") << c.name;
  }
  EXPECT_EQ(tail(real, 120), "секрет\n");
}

// Reading stops where the dotted numbers end: "6.8-rc1" gives 6.8.0, not 6.8.1. A number too large
// for an int is held at 2147483647.
TEST(SystemVersion, FirstThreeNumbersOfTheRelease) {
  struct Case {
    const char* release;
    const char* want;
  } cases[] = {
      {"6.1.0-18-amd64", "6.1.0"},
      {"5.15.153.1-microsoft-standard-WSL2", "5.15.153"},
      {"6.8", "6.8.0"},
      {"6.8-rc1", "6.8.0"},
      {"4.19.0+", "4.19.0"},
      {"6.", "6.0.0"},
      {"", "0.0.0"},
      {"linux", "0.0.0"},
      {"99999999999999999999999.1.2", "2147483647.1.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(releaseVersion(c.release), c.want) << c.release;

  // The expected text comes from the running kernel, so the test holds on any machine's release.
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(winVersion(), releaseVersion(u.release));
  EXPECT_TRUE(std::regex_match(winVersion(), std::regex(R"(\d+\.\d+\.\d+)"))) << winVersion();
}

}  // namespace
}  // namespace tervik::service
