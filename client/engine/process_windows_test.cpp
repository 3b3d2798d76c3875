// The engine's child process on Windows (and under wine). The child is this test program itself,
// started in one of the modes of ProcessChild.Run below.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/engine/core.h"
#include "client/engine/process.h"
#include "client/net/testing/poll.h"
#include "client/net/win.h"

namespace tervik::engine {
namespace {

using net::testing::Eventually;
using net::win::CommandLine;

std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

std::string utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string self() {
  std::wstring buf(32768, L'\0');
  buf.resize(GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size())));
  return utf8(buf);
}

std::vector<std::wstring> argvOf(const std::wstring& line) {
  int n = 0;
  LPWSTR* a = CommandLineToArgvW(line.c_str(), &n);
  std::vector<std::wstring> out(a, a + n);
  LocalFree(a);
  return out;
}

// This program in child mode `mode`, then `args`.
std::vector<std::string> child(const std::string& mode, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {self(), "--gtest_filter=ProcessChild.Run", "--tervik-child=" + mode, "--"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

void say(const std::string& text) {
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), DWORD(text.size()), &n, nullptr);
}

// What the child does in each mode; the arguments after "--" are the mode's own.
//   echo         reads standard input to its end, prints "ARGS:<its arguments as JSON>" and "IN:<input>"
//   sleep        waits for good
//   spawn        starts a sleeping child of its own, prints "CHILD:<pid>", waits for good
//   host FILE    starts a sleeping engine as the service does, writes its pid to FILE, waits for good
//   exit N       exits with code N at once
//   env          prints "ENV:<its environment variables as a JSON list>"
TEST(ProcessChild, Run) {
  auto argv = argvOf(GetCommandLineW());
  std::string mode;
  std::vector<std::string> args;
  bool rest = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    std::string a = utf8(argv[i]);
    if (rest) {
      args.push_back(a);
    } else if (a.rfind("--tervik-child=", 0) == 0) {
      mode = a.substr(15);
    } else if (a == "--") {
      rest = true;
    }
  }
  if (mode.empty()) return;  // an ordinary run of the tests
  if (mode == "echo") {
    std::string in;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) in.append(buf, n);
    say("ARGS:" + nlohmann::json(args).dump() + "\nIN:" + in + "\n");
    ExitProcess(0);
  }
  if (mode == "spawn") {
    std::wstring line = CommandLine(child("sleep"));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(wide(self()).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      ExitProcess(2);
    }
    say("CHILD:" + std::to_string(pi.dwProcessId) + "\n");
  }
  if (mode == "host") {
    auto p = Process::Spawn(child("sleep"), "");
    if (!p.ok()) ExitProcess(2);
    std::ofstream(std::filesystem::path(wide(args.at(0)))) << (*p)->pid() << "\n";
    Sleep(INFINITE);
  }
  if (mode == "exit") ExitProcess(UINT(std::stoi(args.at(0))));
  if (mode == "env") {
    std::vector<std::string> vars;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) vars.push_back(utf8(e));
    FreeEnvironmentStringsW(block);
    say("ENV:" + nlohmann::json(vars).dump() + "\n");
    ExitProcess(0);
  }
  Sleep(INFINITE);
}

// The engine finds its geo files in the service's folder, and none of the service's settings under
// the engine's own prefix (in any letter case or spelling) reach it; the rest of the environment does.
TEST(ProcessWindows, EngineGetsItsAssetFolderAndNoStraySettings) {
  SetEnvironmentVariableW(L"xray.location.asset", L"C:\\stray");
  SetEnvironmentVariableW(L"Xray_Tun_Fd", L"3");
  SetEnvironmentVariableW(L"TERVIK_TEST_KEPT", L"да");
  SpawnOptions how;
  how.assetDir = "C:\\Program Files\\tervik";
  auto p = Process::Spawn(child("env"), "", how);
  SetEnvironmentVariableW(L"xray.location.asset", nullptr);
  SetEnvironmentVariableW(L"Xray_Tun_Fd", nullptr);
  SetEnvironmentVariableW(L"TERVIK_TEST_KEPT", nullptr);
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_TRUE((*p)->WaitExit(std::chrono::seconds(30)));
  std::string out = (*p)->Output(std::chrono::seconds(10));
  auto at = out.find("ENV:");
  ASSERT_NE(at, std::string::npos) << out;
  auto vars = nlohmann::json::parse(out.substr(at + 4, out.find('\n', at) - at - 4)).get<std::vector<std::string>>();
  int asset = 0;
  bool kept = false;
  for (const std::string& v : vars) {
    EXPECT_EQ(v.find("stray"), std::string::npos) << v;
    EXPECT_NE(v.rfind("Xray_Tun_Fd", 0), 0u) << v;
    if (v == "XRAY_LOCATION_ASSET=C:\\Program Files\\tervik") ++asset;
    if (v == "TERVIK_TEST_KEPT=да") kept = true;
  }
  EXPECT_EQ(asset, 1) << out;
  EXPECT_TRUE(kept) << out;
  EXPECT_TRUE((*p)->Stop(std::chrono::seconds(5)).ok());
}

TEST(ProcessWindows, CommandLinesReadBackAsTheirArguments) {
  const std::vector<std::string> cases[] = {
      {R"(C:\Program Files\tervik\xray.exe)", "run", "-c", "stdin:"},
      {R"(C:\x.exe)", "", "with space", "tab\there", "line\nfeed"},
      {R"(C:\x.exe)", R"(say "hi")", R"(\")", R"(ends\)", R"(ends\\)", R"(two\\ "q")", R"(a\\\"b)"},
      {R"(C:\x.exe)", R"(\\server\share\)", R"(C:\dir with space\)", "\"", "\"\""},
      {R"(C:\кириллица\x.exe)", "путь с пробелом", "日本"},
  };
  for (const auto& argv : cases) {
    auto back = argvOf(CommandLine(argv));
    ASSERT_EQ(back.size(), argv.size()) << utf8(CommandLine(argv));
    for (size_t i = 0; i < argv.size(); ++i) EXPECT_EQ(utf8(back[i]), argv[i]) << utf8(CommandLine(argv));
  }
}

TEST(ProcessWindows, ArgumentsAndStandardStreamsRoundTrip) {
  const std::vector<std::string> args = {"plain", "with space", R"(say "hi")", R"(ends\)", "", "путь"};
  const std::string config = "{\"inbounds\":[]}" + std::string(200000, ' ');  // beyond the pipe's buffer
  auto p = Process::Spawn(child("echo", args), config);
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_TRUE((*p)->WaitExit(std::chrono::seconds(30)));
  std::string out = (*p)->Output(std::chrono::seconds(10));
  auto at = out.find("ARGS:");
  ASSERT_NE(at, std::string::npos) << out;
  auto nl = out.find('\n', at);
  EXPECT_EQ(nlohmann::json::parse(out.substr(at + 5, nl - at - 5)).get<std::vector<std::string>>(), args);
  // Output keeps only its first kOutputCap bytes; the input's start and length show it came whole.
  EXPECT_NE(out.find("IN:{\"inbounds\":[]}   "), std::string::npos);
  EXPECT_EQ((*p)->ExitText(), "код 0");
  EXPECT_TRUE((*p)->Stop(std::chrono::seconds(5)).ok());
}

TEST(ProcessWindows, WholeInputArrives) {
  // The echo's output holds the input; keep it under the output cap to see all of it.
  const std::string config = std::string(30000, 'c') + "end";
  auto p = Process::Spawn(child("echo"), config);
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_TRUE((*p)->WaitExit(std::chrono::seconds(30)));
  std::string out = (*p)->Output(std::chrono::seconds(10));
  EXPECT_NE(out.find("IN:" + config + "\n"), std::string::npos);
}

TEST(ProcessWindows, StopEndsTheEngineAndWhatItStarted) {
  auto p = Process::Spawn(child("spawn"), "");
  ASSERT_TRUE(p.ok()) << p.error().text();
  DWORD grandchild = 0;
  ASSERT_TRUE(Eventually([&] {
    std::string out = (*p)->Output(std::chrono::milliseconds(0));
    auto at = out.find("CHILD:");
    if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
    grandchild = DWORD(std::stoul(out.substr(at + 6)));
    return true;
  }));
  // Waited on and, on failure, ended through this one handle: an id alone may be handed out again.
  HANDLE g = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, grandchild);
  ASSERT_NE(g, nullptr);
  EXPECT_FALSE((*p)->Exited());
  EXPECT_TRUE((*p)->Stop(std::chrono::seconds(5)).ok());
  EXPECT_TRUE((*p)->Exited());
  EXPECT_EQ(WaitForSingleObject(g, 10000), WAIT_OBJECT_0) << "the engine's own child outlived it";
  TerminateProcess(g, 1);  // left over only on failure
  CloseHandle(g);
}

TEST(ProcessWindows, EngineDiesWithTheService) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("tervik-proc-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  fs::path pidFile = dir / "engine.pid";
  // The stand-in service is started plainly: it is the one that puts its engine in a job.
  std::wstring line = CommandLine(child("host", {utf8(pidFile.wstring())}));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(wide(self()).c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  DWORD engine = 0;
  bool started = Eventually([&] {
    std::ifstream f(pidFile);
    return bool(f >> engine) && engine != 0;
  });
  // One handle for the wait and the clean-up: once it is closed, the engine's id may already name
  // another program (wine hands freed ids out again at once), which a kill by id would end.
  HANDLE e = started ? OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, engine) : nullptr;
  TerminateProcess(pi.hProcess, 9);  // the service dies: its handle to the job goes with it
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hProcess);
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_TRUE(started) << "the stand-in service did not start its engine";
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 10000), WAIT_OBJECT_0) << "the engine outlived the service";
  TerminateProcess(e, 1);  // left over only on failure
  CloseHandle(e);
}

TEST(ProcessWindows, ExitOnItsOwnIsReported) {
  auto p = Process::Spawn(child("exit", {"7"}), "");
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_TRUE((*p)->WaitExit(std::chrono::seconds(30)));
  EXPECT_EQ((*p)->ExitText(), "код 7");
  Error e = (*p)->Stop(std::chrono::seconds(5));
  EXPECT_EQ(e.text(), "ядро завершилось само (код 7)");
  EXPECT_TRUE((*p)->Stop(std::chrono::seconds(5)).ok()) << "a second Stop has nothing to say";
}

TEST(ProcessWindows, MissingProgramIsNamedInTheError) {
  const std::string missing = R"(C:\nowhere\tervik-test\xray.exe)";
  auto p = Process::Spawn({missing, "run"}, "");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text().rfind("не удалось запустить ядро " + missing + ": ", 0), 0u) << p.error().text();
  EXPECT_FALSE(Process::Spawn({}, "").ok());
}

TEST(ProcessWindows, XrayBesideTheServiceFirstThenOnPath) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("tervik-xray-" + std::to_string(GetCurrentProcessId()));
  fs::path beside = root / "service", onPath = root / "on path";
  fs::create_directories(beside);
  fs::create_directories(onPath);
  std::wstring oldPath(32768, L'\0');
  oldPath.resize(GetEnvironmentVariableW(L"PATH", oldPath.data(), DWORD(oldPath.size())));
  // A relative folder is never looked in, even when it holds the program.
  SetEnvironmentVariableW(L"PATH", (L"relative;\"" + onPath.wstring() + L"\";" + oldPath).c_str());
  const std::string besideDir = utf8(beside.wstring());

  EXPECT_FALSE(FindXray(besideDir).has_value());
  std::ofstream(onPath / "xray.exe") << "x";
  auto found = FindXray(besideDir);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->at(0), utf8((onPath / "xray.exe").wstring()));
  std::ofstream(beside / "xray.exe") << "x";
  found = FindXray(besideDir);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (Launcher{utf8((beside / "xray.exe").wstring()), "run", "-c", "stdin:"}));

  SetEnvironmentVariableW(L"PATH", oldPath.c_str());
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace tervik::engine
