// The data directory's Windows side: ProgramData, the protected access list, write-through
// replacement and the machine-scope sealing of subscription.bin.
#include <windows.h>

#include <aclapi.h>
#include <dpapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include "client/service/host.h"
#include "client/service/service_windows.h"
#include "client/service/store.h"

namespace tervik::service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// A fresh folder under the temporary folder, removed with everything in it.
class Folder {
 public:
  Folder() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            fs::path(L"tervik-store-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(rd()));
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return net::win::Narrow(path_.wstring()); }
  std::string file(const std::string& name) const { return str() + "\\" + name; }

 private:
  fs::path path_;
};

std::string readBytes(const std::string& path) {
  std::ifstream in(fs::path(net::win::Widen(path)), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

// Wine keeps no access lists on files: it turns them into Unix modes and reads back a list made from
// the mode (the owner's entry as the user's own SID). There the test can only see that nobody else
// kept any access.
void expectLocked(const std::string& dacl) {
  if (!underWine()) {
    EXPECT_EQ(dacl, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    return;
  }
  std::cout << "wine keeps access lists as Unix modes; the exact list is checked on Windows\n";
  EXPECT_THAT(dacl, HasSubstr("(A;OICI;FA;;;SY)"));
  for (const char* other : {";;;WD)", ";;;BU)", ";;;AU)", ";;;IU)"}) EXPECT_THAT(dacl, Not(HasSubstr(other)));
}

// The access list of a file or folder as SDDL ("" when it cannot be read).
std::string daclOf(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  std::wstring w = win::widePath(path);
  if (::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS) {
    return "";
  }
  LPWSTR text = nullptr;
  std::string out;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
    out = net::win::Narrow(text);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

TEST(StoreWindows, DataDirIsTervikInProgramData) {
  PWSTR p = nullptr;
  ASSERT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &p)));
  std::string programData = net::win::Narrow(p);
  ::CoTaskMemFree(p);
  EXPECT_EQ(DataDir(), programData + "\\tervik");
  // The installed default of every caller that names no folder.
  EXPECT_EQ(HostOptions{}.dataDir, DataDir());
}

TEST(StoreWindows, OpenStoreMakesLogsAndLocksTheFolder) {
  Folder tmp;
  const std::string dir = tmp.file("deep\\data");
  auto s = openStore(dir);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->Dir, dir);
  EXPECT_TRUE(fs::is_directory(fs::path(net::win::Widen(dir + "\\logs"))));
  // Only LocalSystem and Administrators, inherited by everything inside, nothing from above.
  expectLocked(daclOf(dir));

  // A file saved later carries the two entries as inherited ones (wine has no inheritance).
  ASSERT_TRUE(s->Write("settings.json", "{}").ok());
  if (!underWine()) {
    std::string file = daclOf(s->path("settings.json"));
    EXPECT_THAT(file, HasSubstr("(A;ID;FA;;;SY)"));
    EXPECT_THAT(file, HasSubstr("(A;ID;FA;;;BA)"));
  }
}

TEST(StoreWindows, LockPutsChangedRightsBack) {
  // Wine turns a changed access list into Unix mode bits and keeps the bits of others it has no
  // entry for, so what comes back says nothing about the list that was set.
  if (underWine()) GTEST_SKIP() << "wine keeps no access lists on folders; checked on Windows";
  Folder tmp;
  const std::string dir = tmp.file("data");
  ASSERT_TRUE(openStore(dir).ok());
  // Someone opens the folder to everyone by hand; the next start takes that back.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(
      ::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL open = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &open, &defaulted));
  std::wstring w = win::widePath(dir);
  ASSERT_EQ(
      ::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, open, nullptr),
      DWORD(ERROR_SUCCESS));
  ::LocalFree(sd);
  ASSERT_THAT(daclOf(dir), HasSubstr(";;;WD)"));

  auto again = openStore(dir);
  ASSERT_TRUE(again.ok()) << again.error().text();
  expectLocked(daclOf(dir));
}

TEST(StoreWindows, SealRoundTripInMachineScope) {
  for (std::string plain : {std::string("{\"sub\":\"https://example.com/s\"}"), std::string(1 << 20, 'x'),
                            std::string("с нулём\0внутри", 22)}) {
    auto blob = protect(plain, "");
    ASSERT_TRUE(blob.ok()) << blob.error().text();
    EXPECT_EQ(blob->find(plain), std::string::npos) << "the blob holds the plain text";
    auto back = unprotect(*blob, "");
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, plain);
  }
}

TEST(StoreWindows, AnotherEntropyOrDamageIsAClearError) {
  const std::string plain = R"({"sub":"https://example.com/s","profiles":[]})";
  std::string other = "another-seal-of-27-bytes-v1";
  ASSERT_EQ(other.size(), 27u);
  DATA_BLOB in{DWORD(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB entropy{DWORD(other.size()), reinterpret_cast<BYTE*>(other.data())};
  DATA_BLOB out{};
  ASSERT_TRUE(::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr,
                                 CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out));
  std::string foreign(reinterpret_cast<char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);

  auto good = protect(plain, "");
  ASSERT_TRUE(good.ok());
  std::string flipped = *good;
  flipped[flipped.size() / 2] ^= 0x55;

  for (const std::string& blob : {foreign, flipped, std::string(), std::string("not a blob at all")}) {
    auto r = unprotect(blob, "");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), StartsWith("подписка не расшифровывается: "));
    EXPECT_THAT(r.error().text(), HasSubstr("(код "));
  }
}

TEST(StoreWindows, SecretThroughTheStore) {
  Folder tmp;
  auto s = openStore(tmp.file("data"));
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto [none, noErr] = s->Secret();
  EXPECT_TRUE(noErr.ok());
  EXPECT_EQ(none, secret{});

  secret want;
  want.Sub = "https://example.com/sub?token=абв";
  ASSERT_TRUE(s->SaveSecret(want).ok());
  EXPECT_EQ(readBytes(s->path("subscription.bin")).find("example.com"), std::string::npos);
  auto [got, err] = s->Secret();
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(got.Sub, want.Sub);

  // A file sealed elsewhere (here: not sealed at all) is an empty record and the error.
  ASSERT_TRUE(s->Write("subscription.bin", "garbage from another machine").ok());
  auto [lost, why] = s->Secret();
  EXPECT_EQ(lost, secret{});
  EXPECT_THAT(why.text(), StartsWith("подписка не расшифровывается"));
}

TEST(StoreWindows, WriteReplacesWholeAndLeavesNoTemporaryFile) {
  Folder tmp;
  const std::string p = tmp.file("state.json");
  ASSERT_TRUE(writeAtomic(p, "first").ok());
  ASSERT_TRUE(writeAtomic(p, "second, longer").ok());
  EXPECT_EQ(readBytes(p), "second, longer");
  EXPECT_FALSE(fs::exists(fs::path(net::win::Widen(p + ".tmp"))));
  // A stale temporary file left by a crash does not block the next save.
  { std::ofstream(fs::path(net::win::Widen(p + ".tmp"))) << "stale"; }
  ASSERT_TRUE(writeAtomic(p, "third").ok());
  EXPECT_EQ(readBytes(p), "third");
}

TEST(StoreWindows, TemporaryFileHeldByAnotherProgramFailsTheSave) {
  Folder tmp;
  const std::string p = tmp.file("session.json");
  ASSERT_TRUE(writeAtomic(p, "old").ok());
  // Open without sharing, as an antivirus scanner might hold it.
  HANDLE held = ::CreateFileW(net::win::Widen(p + ".tmp").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  Error e = writeAtomic(p, "new");
  ::CloseHandle(held);
  ASSERT_FALSE(e.ok());
  EXPECT_THAT(e.text(), HasSubstr(p + ".tmp"));
  EXPECT_EQ(readBytes(p), "old");
  EXPECT_TRUE(writeAtomic(p, "new").ok());
  EXPECT_EQ(readBytes(p), "new");
}

TEST(StoreWindows, ReadsTakeRegularFilesUnderTheirCap) {
  Folder tmp;
  Store s;
  s.Dir = tmp.str();
  ASSERT_TRUE(s.Write("valve.json", "[]").ok());
  EXPECT_EQ(*s.Read("valve.json"), "[]");

  auto missing = s.Read("reports.jsonl");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));

  fs::create_directories(fs::path(net::win::Widen(s.path("settings.json"))));
  auto dir = s.Read("settings.json");
  ASSERT_FALSE(dir.ok());
  EXPECT_FALSE(IsNotExist(dir.error()));
  EXPECT_THAT(dir.error().text(), HasSubstr("не обычный файл"));

  ASSERT_TRUE(s.Write("session.json", std::string(kMaxFileSize + 1, ' ')).ok());
  auto big = s.Read("session.json");
  ASSERT_FALSE(big.ok());
  EXPECT_THAT(big.error().text(), HasSubstr("файл больше"));
}

}  // namespace
}  // namespace tervik::service
