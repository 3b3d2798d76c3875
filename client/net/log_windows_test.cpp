// The logger's and the file helpers' Windows side: rotation renames the open file (it is shared for
// deletion), a folder in the log's place is refused, private files are truncated.
#include "client/net/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "client/net/files.h"
#include "client/net/localtime.h"
#include "client/net/logfile.h"
#include "client/net/testing/tempdir.h"

namespace tervik::net {
namespace {

// Rotation needs the rename to succeed while the logger holds the file open. If it failed, Print
// would only reset its count and go on in the same file, which would outgrow the 1100 bytes
// allowed here.
TEST(WindowsLog, LinesAppendAndRotateWhileOpen) {
  testing::TempDir dir;
  dir.write("service.log", std::string(900, 'x') + "\n");
  Logger log;
  ASSERT_TRUE(log.Open(dir.file("service.log")).ok());
  log.RotateAbove(1000);
  for (int i = 0; i < 200; ++i) log.Printf("строка {}", i);
  const std::string now = dir.read("service.log"), before = dir.read("service.log.1");
  EXPECT_LE(now.size(), 1100u);
  EXPECT_LE(before.size(), 1100u);
  EXPECT_NE(now.find("строка 199\n"), std::string::npos) << now;
  EXPECT_EQ(now.find("строка 0\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(now, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} строка 199)")));
}

TEST(WindowsLog, OnlyRegularFilesOpen) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.file("dir.log"));
  auto f = OpenLogFile(dir.file("dir.log"));
  ASSERT_FALSE(f.ok());
  // A missing file is created by the open, so the refusal above comes from the folder and not from
  // the name being new to the logger.
  auto ok = OpenLogFile(dir.file("new.log"));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("new.log")));
}

TEST(WindowsFiles, PrivateFilesFoldersAndReplacingRenames) {
  testing::TempDir dir;
  EXPECT_EQ(MakePrivateDir(dir.file("sub")), 0);
  EXPECT_NE(MakePrivateDir(dir.file("sub")), 0);  // already there
  dir.write("sub/f", "old contents");
  // The new text is shorter than the old on purpose: without truncation the file would read "new
  // contents".
  int fd = CreatePrivateFile(dir.file("sub/f"));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WriteAll(fd, "new"), 0);
  EXPECT_EQ(SyncFile(fd), 0);
  CloseFd(fd);
  EXPECT_EQ(dir.read("sub/f"), "new");

  dir.write("a", "A");
  dir.write("b", "B");
  // The target already exists, so this passes only if the rename replaces it.
  EXPECT_TRUE(RenameReplacing(dir.file("a"), dir.file("b")));
  EXPECT_EQ(dir.read("b"), "A");
  EXPECT_FALSE(std::filesystem::exists(dir.file("a")));
  EXPECT_FALSE(RenameReplacing(dir.file("missing"), dir.file("b")));
}

TEST(WindowsLocalTime, OffsetMatchesTheFields) {
  const std::time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
  std::tm local{}, utc{};
  long off = 1;
  ASSERT_TRUE(LocalTime(t, &local, &off));
  UtcTime(t, &utc);
  EXPECT_EQ(utc.tm_hour, 22);
  EXPECT_EQ(utc.tm_min, 13);
  // The local fields are the UTC ones moved by the offset.
  const long minutes = (local.tm_hour * 60 + local.tm_min) - (utc.tm_hour * 60 + utc.tm_min);
  // The two times may fall on different dates, so a whole day is added or taken away. At nine
  // hours east the local time is 07:13 on the 15th: 433 - 1333 = -900 minutes, plus 1440 gives
  // 540, which equals 32400 / 60.
  const long dayShift = local.tm_mday == utc.tm_mday
                            ? 0
                            : (local.tm_yday > utc.tm_yday || (local.tm_yday == 0 && utc.tm_yday > 300) ? 1 : -1);
  EXPECT_EQ(minutes + dayShift * 24 * 60, off / 60);
}

}  // namespace
}  // namespace tervik::net
