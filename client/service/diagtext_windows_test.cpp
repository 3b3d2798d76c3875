// The report's Windows helpers: the version text and the end of a log.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "client/service/diagtext.h"
#include "client/service/service_windows.h"

namespace tervik::service {
namespace {

namespace fs = std::filesystem;

TEST(DiagWindows, VersionTextKeepsTheLowBitsOfTheBuild) {
  struct Case {
    uint32_t major, minor, build;
    const char* want;
  } cases[] = {
      {10, 0, 19045, "10.0.19045"},
      // The system sets flags in the high bits of the build number (0xF0000000 on release builds).
      {10, 0, 0xF0004A65u, "10.0.19045"},
      {6, 1, 0xF0001DB1u, "6.1.7601"},
      {10, 0, 0xF0006588u, "10.0.25992"},
      {0, 0, 0, "0.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(win::ntVersion(c.major, c.minor, c.build), c.want);
}

TEST(DiagWindows, VersionTextOfThisSystem) {
  EXPECT_STREQ(systemName(), "Windows");
  // Wine reports Windows 7 (6.1) unless set otherwise; any real system is 6.x or 10.x.
  std::string v = winVersion();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(v, m, std::regex(R"((\d+)\.(\d+)\.(\d+))"))) << v;
  EXPECT_GE(std::stoi(m[1].str()), 6) << v;
}

TEST(DiagWindows, TailOfALog) {
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / fs::path(L"tervik-tail-" + std::to_wstring(rd()));
  fs::create_directories(dir);
  auto file = [&](const char* name) { return net::win::Narrow((dir / name).wstring()); };
  {
    std::ofstream(dir / "service.log", std::ios::binary) << "one\ntwo\nthree\n\n";
    std::ofstream(dir / "empty.log", std::ios::binary);
    std::ofstream big(dir / "big.log", std::ios::binary);
    for (int i = 0; i < 100000; ++i) big << "line " << i << "\n";
  }
  fs::create_directories(dir / "folder.log");
  EXPECT_EQ(tail(file("service.log"), 2), "two\nthree\n");
  EXPECT_EQ(tail(file("service.log"), 10), "one\ntwo\nthree\n");
  EXPECT_EQ(tail(file("empty.log"), 5), "\n");
  EXPECT_EQ(tail(file("missing.log"), 5), "(нет)\n");
  EXPECT_EQ(tail(file("folder.log"), 5), "(нет)\n");
  EXPECT_EQ(tail(file("big.log"), 2), "line 99998\nline 99999\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tervik::service
