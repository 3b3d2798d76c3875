// The Windows service host's own pieces: the power events it passes on and where it finds itself.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "client/service/host.h"
#include "client/service/service_windows.h"

namespace tervik::service {
namespace {

TEST(HostWindows, PowerEventsBecomeDaemonWords) {
  struct Case {
    DWORD type;
    const char* word;
  } cases[] = {
      {PBT_APMSUSPEND, "suspend"},          {PBT_APMRESUMESUSPEND, "resume"},
      {PBT_APMRESUMEAUTOMATIC, "resume"},   {PBT_APMPOWERSTATUSCHANGE, nullptr},
      {PBT_POWERSETTINGCHANGE, nullptr},    {0, nullptr},
  };
  for (const auto& c : cases) {
    const char* got = win::powerEventWord(c.type);
    if (c.word == nullptr) {
      EXPECT_EQ(got, nullptr) << c.type;
    } else {
      ASSERT_NE(got, nullptr) << c.type;
      EXPECT_STREQ(got, c.word);
    }
  }
}

TEST(HostWindows, ProgramDirIsTheFolderOfThisProgram) {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::filesystem::path exe(std::wstring(buf, n));
  EXPECT_EQ(programDir(), net::win::Narrow(exe.parent_path().wstring()));
}

}  // namespace
}  // namespace tervik::service
