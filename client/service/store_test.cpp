/*
 * Exercises the on-disk store by writing files through its save calls or planting raw bytes, then
 * reading them back through the typed getters. Secrets take a longer path: the record becomes
 * JSON, is sealed with the machine key and lands in subscription.bin, so tests that need odd
 * contents seal their own JSON first. Reads that could hang or grow without end run in a forked
 * child. The time zone, the umask and the log belong to the whole process, so tests that change
 * them put them back. The last two tests are halves of one: the second reruns this same program
 * under strace with a filter naming the first.
 */
#include "client/service/store.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "client/net/log.h"
#include "client/net/testing/sanitizers.h"
#include "client/net/testing/tempdir.h"

namespace tervik::service {
namespace {

using namespace std::chrono;
using net::testing::TempDir;

// Gives 0 when the path cannot be examined, so a test that expects 0 is saying that the file does
// not exist. The mask drops the file type and keeps the rights with the set-id and sticky bits:
// 0100600 becomes 0600. It follows links; tests that must see a link itself call lstat.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A data directory and a machine key, both under one temporary folder.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key sits outside the data directory, so a test can swap the key under the same data, or
    // the data under the same key.
    auto s = openStore(tmp.file("data"), tmp.file("etc/machine.key"));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a store
    // that did not open.
    ASSERT_TRUE(s.ok()) << s.error().text();
    store = *s;
  }
  // A failed read and an empty file both come back as an empty string. Tests that must tell them
  // apart call store.Read themselves.
  std::string readRaw(const std::string& name) { return store.Read(name).ok() ? *store.Read(name) : ""; }
  // Goes through the store's own Write, so the bytes replace whatever stood at that name. ASSERT
  // leaves only this helper: the calling test is marked failed but runs on.
  void writeRaw(const std::string& name, const std::string& bytes) { ASSERT_TRUE(store.Write(name, bytes).ok()); }

  // Declared before the store, so it is destroyed after it and the folder outlives the store that
  // points into it.
  TempDir tmp;
  Store store;
};

// Only the id and the host vary. The name mixes a flag and Cyrillic, so JSON round trips meet
// multi-byte UTF-8, and the outbound holds the marker uuid-secret that the sealing test looks for
// in the raw file.
core::Profile profile(const std::string& id, const std::string& host) {
  core::Profile p;
  p.ID = id;
  p.Name = "🇳🇱 Нидерланды";
  p.Title = "Нидерланды";
  p.Proto = "VLESS";
  p.Scheme = "vless";
  p.Host = host;
  p.Port = 8443;
  p.Outbound = core::Json::parse(
      R"({"protocol":"vless","settings":{"vnext":[{"users":[{"id":"uuid-secret","encryption":"none"}]}]}})");
  return p;
}

TEST_F(StoreTest, FirstStartGivesDefaultsAndLockedDirectories) {
  EXPECT_EQ(store.Dir, tmp.file("data"));
  EXPECT_EQ(store.path("state.json"), tmp.file("data") + "/state.json");
  EXPECT_EQ(modeOf(store.Dir), 0700u);
  EXPECT_EQ(modeOf(store.path("logs")), 0700u);
  // With no files on disk each getter answers with its default or zero value.
  EXPECT_EQ(store.Settings(), core::DefaultSettings());
  EXPECT_EQ(store.Session(), core::Session{});
  EXPECT_TRUE(store.State().Routes.empty());
  // A missing secret file is a normal first start and gives no error, unlike a file that is there
  // but empty or cannot be opened with the key.
  auto [sec, err] = store.Secret();
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(sec, secret{});
  // Nothing was written by reading, and no key was made before it was needed.
  EXPECT_FALSE(store.Read("settings.json").ok());
  EXPECT_EQ(modeOf(tmp.file("etc/machine.key")), 0u);
}

TEST_F(StoreTest, DirectoryModeIsPutBackAtEveryStart) {
  // Loosens the directory behind the store's back; opening it a second time must tighten it to
  // 0700.
  ASSERT_EQ(::chmod(store.Dir.c_str(), 0755), 0);
  auto again = openStore(store.Dir, store.KeyPath);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(modeOf(store.Dir), 0700u);
  // An ordinary user cannot own the directory as 0:0, so the owner is checked only when the test
  // runs as root.
  if (::geteuid() == 0) {
    struct stat st {};
    ASSERT_EQ(::stat(store.Dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }
}

TEST_F(StoreTest, OpenFailsWhenTheDirectoryCannotBeMade) {
  // A regular file in the way stops root as well, while permission bits would not. The first path
  // needs the file to act as a parent directory, the second is the file itself.
  const std::string file = tmp.write("blocker", "x");
  EXPECT_FALSE(openStore(file + "/data", store.KeyPath).ok());
  EXPECT_FALSE(openStore(file, store.KeyPath).ok());
}

TEST_F(StoreTest, SettingsDecodeOverDefaults) {
  core::Settings only = core::DefaultSettings();
  only.Mode = "only";
  // What the store reads back is compared with the normalized form, so the expected value has to
  // go through Normalize as well.
  core::Normalize(only);

  // Keys that are absent keep their defaults, and so does a mode of the wrong type. Settings
  // returns no error, so text that is no JSON object simply reads as the defaults.
  const std::vector<std::pair<std::string, core::Settings>> cases = {
      {R"({"mode":"only"})", only},          {"not json at all", core::DefaultSettings()},
      {"", core::DefaultSettings()},         {R"({"mode":7})", core::DefaultSettings()},
      {R"([1,2])", core::DefaultSettings()},
  };
  for (const auto& [text, want] : cases) {
    writeRaw("settings.json", text);
    EXPECT_EQ(store.Settings(), want) << text;
  }
}

TEST_F(StoreTest, SettingsRoundTripAsIndentedJson) {
  core::Settings s = core::DefaultSettings();
  s.Mode = "only";
  s.Apps = {"telegram"};
  core::Normalize(s);
  ASSERT_TRUE(store.SaveSettings(s).ok());
  // The file must hold exactly the text that SettingsFileJSON makes, and the next check pins the
  // two-space indent.
  EXPECT_EQ(readRaw("settings.json"), core::SettingsFileJSON(s));
  EXPECT_NE(readRaw("settings.json").find("\n  \"mode\": \"only\""), std::string::npos);
  EXPECT_EQ(store.Settings(), s);
  EXPECT_EQ(modeOf(store.path("settings.json")), 0600u);
}

TEST_F(StoreTest, SessionAndStateFilesAsCompactJson) {
  ASSERT_TRUE(store.SaveSession({true, false, 0}).ok());
  EXPECT_EQ(readRaw("session.json"), R"({"want":true,"running":false,"fails":0})");
  EXPECT_EQ(store.Session(), (core::Session{true, false, 0}));

  ASSERT_TRUE(store.SaveState({}).ok());
  // An empty route list is written as null, not as []. The tunnel key is left out altogether while
  // its record is empty.
  EXPECT_EQ(readRaw("state.json"), R"({"routes":null})");
  EXPECT_TRUE(store.State().Routes.empty());

  state st;
  // 18446744073709551615 is the largest unsigned 64-bit value. Passing through a double or a
  // signed integer anywhere on the way out or back would change it.
  st.Routes = {{7, "155.133.224.0/19", "192.168.1.1"}, {18446744073709551615ull, "203.0.113.7/32", "10.0.0.1"}};
  ASSERT_TRUE(store.SaveState(st).ok());
  EXPECT_EQ(readRaw("state.json"), R"({"routes":[{"luid":7,"prefix":"155.133.224.0/19","nextHop":"192.168.1.1"},)"
                                   R"({"luid":18446744073709551615,"prefix":"203.0.113.7/32","nextHop":"10.0.0.1"}]})");
  EXPECT_EQ(store.State(), st);
}

// The tunnel's record rides beside the routes under a key of its own; files from before it read as
// having none, and a damaged one never gives a value the kernel would not take.
TEST_F(StoreTest, TunnelRecordInTheStateFile) {
  state st;
  // The file keeps these fields in the same order: device, routes, blocked, rpLink, rpOld.
  st.Tunnel = {"tervik", {"0.0.0.0/1", "128.0.0.0/1"}, {"::/1", "8000::/1"}, "eth0", 1};
  ASSERT_TRUE(store.SaveState(st).ok());
  EXPECT_EQ(readRaw("state.json"), R"({"routes":null,"tunnel":{"device":"tervik","routes":["0.0.0.0/1","128.0.0.0/1"],)"
                                   R"("blocked":["::/1","8000::/1"],"rpLink":"eth0","rpOld":1}})");
  EXPECT_EQ(store.State(), st);

  struct Case {
    const char* text;
    sysnet::TunnelRecord want;
  };
  // Each field is judged by itself and a bad one does not spoil the rest. The list [1,"::/1",{}]
  // keeps only "::/1", a string where a list belongs gives an empty list, and rpOld becomes -1 for
  // "1", 7 and -1, while 0 is kept.
  const Case cases[] = {
      {R"({"routes":[{"luid":7,"prefix":"155.133.224.0/19","nextHop":"10.0.0.1"}]})", {}},
      {R"({"routes":null,"tunnel":5})", {}},
      {R"({"routes":null,"tunnel":{"device":7,"routes":"0.0.0.0/1","blocked":[1,"::/1",{}],"rpOld":"1"}})",
       {"", {}, {"::/1"}, "", -1}},
      {R"({"routes":null,"tunnel":{"rpLink":"eth0","rpOld":7}})", {"", {}, {}, "eth0", -1}},
      {R"({"routes":null,"tunnel":{"rpLink":"eth0","rpOld":-1}})", {"", {}, {}, "eth0", -1}},
      {R"({"tunnel":{"routes":["0.0.0.0/1"],"rpOld":0}})", {"", {"0.0.0.0/1"}, {}, "", 0}},
  };
  for (const auto& c : cases) {
    writeRaw("state.json", c.text);
    EXPECT_EQ(store.State().Tunnel, c.want) << c.text;
  }
}

TEST_F(StoreTest, DamagedSessionAndStateGiveZeroRecords) {
  // The last one is nested far past any real record, with a key after the deep value: read
  // recursively it overflows the stack.
  const std::vector<std::string> damaged = {
      "",
      "not json",
      "{\"want\":tru",
      "[]",
      "null",
      "{\"routes\":5}",
      "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"want\":true}"};
  for (const auto& text : damaged) {
    writeRaw("session.json", text);
    writeRaw("state.json", text);
    // The last text is over 200000 characters long, so failure messages show just its first 40.
    EXPECT_EQ(store.Session(), core::Session{}) << text.substr(0, 40);
    EXPECT_TRUE(store.State().Routes.empty()) << text.substr(0, 40);
  }
}

// The sealed text is written straight from the records; it must be what the JSON writer makes of
// the same record, byte for byte, so files written before and after read alike.
TEST_F(StoreTest, SecretTextIsTheRecordsJson) {
  secret s;
  // The quotes and the control character 0x01 must be escaped, so the two writers have to agree on
  // more than plain text.
  s.Sub = "https://panel.example/sub?\"q\"=1\x01";
  s.Profiles = {profile("a", "nl1.vpn-host.example"), profile("b", "h")};
  // The byte 0xff is not valid UTF-8, and a quote, a backslash and a newline follow it. Both
  // writers must turn this name into the same bytes.
  s.Profiles[1].Name = "bad\xffname \"quoted\" \\ \n";
  s.Profiles[1].Exit = true;
  // An empty outbound object is a case of its own: it must be written the way the JSON writer does
  // it.
  s.Profiles[1].Outbound = core::Json::object();
  s.Updated = time_point_cast<microseconds>(sys_days{2026y / 12 / 20} + 1h);
  ASSERT_TRUE(store.SaveSecret(s).ok());

  // The texts are compared byte for byte, so the key order counts as well: sub, profiles, updated.
  core::Json j = core::Json::object();
  j["sub"] = s.Sub;
  j["profiles"] = core::Json::array();
  for (const auto& p : s.Profiles) j["profiles"].push_back(core::ToJson(p));
  j["updated"] = FormatTime(s.Updated);
  // Unsealing with the store's own key gives the exact plain text that SaveSecret produced, before
  // any reader has touched it.
  auto plain = unprotect(readRaw("subscription.bin"), store.KeyPath);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(*plain, core::Dump(j));
}

TEST_F(StoreTest, SecretRoundTripIsSealed) {
  secret s;
  s.Sub = "https://panel.example/sub/token-abc";
  s.Profiles = {profile("a", "nl1.vpn-host.example"), profile("b", "nl2.vpn-host.example")};
  // The 123 ms show that the fraction of a second survives the trip through text.
  s.Updated = time_point_cast<microseconds>(sys_days{2026y / 12 / 20} + 20h + 25min + 9s + 123ms);
  ASSERT_TRUE(store.SaveSecret(s).ok());

  auto [back, err] = store.Secret();
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(back, s);
  EXPECT_EQ(back.Profiles[0].Outbound, s.Profiles[0].Outbound);

  const std::string bytes = readRaw("subscription.bin");
  // Each of these stands in the plain JSON of the record, so finding one in the file would mean
  // that part of it was stored unsealed.
  for (const char* clear : {"panel.example", "token-abc", "vpn-host", "uuid-secret", "\"sub\"", "https"}) {
    EXPECT_EQ(bytes.find(clear), std::string::npos) << clear;
  }
  EXPECT_EQ(modeOf(store.path("subscription.bin")), 0600u);
  EXPECT_EQ(modeOf(store.KeyPath), 0600u);
  // The folder for the key gets the same owner-only rights as the data directory.
  EXPECT_EQ(modeOf(tmp.file("etc")), 0700u);

  // Saving again uses the same key: the old file's key still opens the new one.
  const std::string key = tmp.read("etc/machine.key");
  // The size is checked here because the key tests below treat any other length as damage.
  EXPECT_EQ(key.size(), 32u);
  ASSERT_TRUE(store.SaveSecret(secret{}).ok());
  EXPECT_EQ(tmp.read("etc/machine.key"), key);
  EXPECT_EQ(store.Secret().first, secret{});
}

TEST_F(StoreTest, SecretFromAnotherMachineDoesNotOpen) {
  secret s;
  s.Sub = "https://panel.example/sub";
  s.Profiles = {profile("a", "h.example")};
  ASSERT_TRUE(store.SaveSecret(s).ok());

  // A machine that has never sealed anything: no key, and reading does not make one.
  Store fresh = store;
  fresh.KeyPath = tmp.file("fresh/machine.key");
  auto [none, noKey] = fresh.Secret();
  EXPECT_FALSE(noKey.ok());
  EXPECT_EQ(none, secret{});
  // A mode of 0 means there is still no key file, so the failed read left nothing behind.
  EXPECT_EQ(modeOf(fresh.KeyPath), 0u);

  // A machine with its own key.
  Store other = store;
  other.KeyPath = tmp.file("other/machine.key");
  // Sealing makes a key when there is none. The sealed text is thrown away; the call is here for
  // the key.
  ASSERT_TRUE(protect("{}", other.KeyPath).ok());
  auto [got, err] = other.Secret();
  EXPECT_FALSE(err.ok());
  // The message must say that the file does not decrypt, which sets a wrong key apart from other
  // failures.
  EXPECT_NE(err.text().find("не расшифровывается"), std::string::npos) << err.text();
  EXPECT_EQ(got, secret{});
  // The original machine still reads it.
  EXPECT_EQ(store.Secret().first, s);
}

TEST_F(StoreTest, DamagedSecretFiles) {
  secret s;
  s.Sub = "https://panel.example/sub";
  ASSERT_TRUE(store.SaveSecret(s).ok());
  const std::string good = readRaw("subscription.bin");

  std::string flipped = good;
  // One changed bit in the middle must be noticed, so opening has to check the integrity of the
  // whole text and not just its outer form.
  flipped[flipped.size() / 2] ^= 0x01;
  // The empty file counts as damage, though a missing one does not. The plain JSON would be
  // readable as a record, yet it is refused because it was never sealed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"short", good.substr(0, 20)},
      {"one bit changed", flipped},
      {"plain JSON", R"({"sub":"x"})"},
  };
  for (const auto& [name, bytes] : cases) {
    writeRaw("subscription.bin", bytes);
    auto [got, err] = store.Secret();
    EXPECT_FALSE(err.ok()) << name;
    EXPECT_EQ(got, secret{}) << name;
  }

  // An encryption that fails writes nothing: here the key's folder cannot be made.
  Store blocked = store;
  // The parent of this path is a regular file, so no folder can be made there, not even by root.
  blocked.KeyPath = tmp.write("not-a-dir", "x") + "/machine.key";
  EXPECT_FALSE(blocked.SaveSecret(secret{}).ok());
  // The last case of the loop left its plain JSON in the file, and those bytes must still be
  // there.
  EXPECT_EQ(readRaw("subscription.bin"), cases.back().second) << "a failed encryption must not write";
}

// The stored list is read profile by profile; the record must still be what the whole value says:
// a repeated key keeps its last value, elements of the wrong kind are noted and skipped, and an
// object nested deeper is not a profile.
TEST_F(StoreTest, SecretListReadProfileByProfile) {
  // Seals any JSON with the store's own key and plants it, so the reader gets past decryption and
  // meets exactly this text.
  auto sealed = [&](const std::string& json) {
    auto blob = protect(json, store.KeyPath);
    ASSERT_TRUE(blob.ok());
    writeRaw("subscription.bin", *blob);
  };
  struct Case {
    const char* json;
    std::vector<std::string> ids;
    bool ok;
  };
  // The ids say what is kept and ok says whether an error is reported. A later null empties the
  // list without an error, while a later string empties it with one. In [a, 5, [n], b] the number
  // and the inner list are skipped with an error, and a and b stay. A list under another key is
  // ignored.
  const Case cases[] = {
      {R"({"profiles":[{"id":"a","outbound":{"protocol":"x"}},{"id":"b"}]})", {"a", "b"}, true},
      {R"({"profiles":[{"id":"a"}],"profiles":[{"id":"b"},{"id":"c"}]})", {"b", "c"}, true},
      {R"({"profiles":[{"id":"a"}],"profiles":null})", {}, true},
      {R"({"profiles":[{"id":"a"}],"profiles":"x"})", {}, false},
      {R"({"profiles":[{"id":"a"},5,[{"id":"n"}],{"id":"b"}]})", {"a", "b"}, false},
      {R"({"other":[{"id":"a"}],"profiles":[]})", {}, true},
      {R"([{"profiles":[{"id":"a"}]}])", {}, false},
  };
  for (const auto& c : cases) {
    sealed(c.json);
    auto [s, err] = store.Secret();
    std::vector<std::string> ids;
    for (const auto& p : s.Profiles) ids.push_back(p.ID);
    EXPECT_EQ(ids, c.ids) << c.json;
    EXPECT_EQ(err.ok(), c.ok) << c.json;
  }
  // The empty object inside the array must not be taken for the end of the profile, and the
  // outbound must come back with its text unchanged.
  sealed(R"({"profiles":[{"id":"a","outbound":{"protocol":"x","n":[1,{}]}}]})");
  EXPECT_EQ(store.Secret().first.Profiles.at(0).Outbound.Text(), R"({"protocol":"x","n":[1,{}]})");
}

// The file as SaveSecret writes it has a reader of its own; whatever a file holds, it must read as
// the general JSON reader reads the same text laid out another way.
TEST_F(StoreTest, SecretReadsAlikeHoweverItIsLaidOut) {
  // Both sides of every comparison go through this one path of seal, plant and read, so a
  // difference can come only from the text.
  auto read = [&](const std::string& json) {
    auto blob = protect(json, store.KeyPath);
    EXPECT_TRUE(blob.ok());
    writeRaw("subscription.bin", *blob);
    return store.Secret();
  };
  secret s;
  s.Sub = "https://panel.example/sub";
  s.Updated = time_point_cast<microseconds>(sys_days{2026y / 12 / 20} + 1h);
  // The links give outbounds of different shapes. The extra parameter of the third decodes to
  // {"a":[1,-2,{}]}, which brings a negative number and an empty object inside a list.
  for (const char* link : {
           "vless://5f3c1a2b-8d4e-4f60-9a7b-0c1d2e3f4a5b@203.0.113.5:9443?security=reality&sni=s.example&pbk="
           "gdFpjVLAi2xt-hkbjqVpEaeSEFipr4sh2XER_gH9CIo&sid=ab#%D0%93%D0%B5%D1%80%D0%BC%D0%B0%D0%BD%D0%B8%D1%8F",
           "vless://id@203.0.113.5:443?security=tls&insecure=1#Insecure",
           "vless://5f3c1a2b-8d4e-4f60-9a7b-0c1d2e3f4a5b@h.example:443?type=xhttp&security=tls&extra=%7B%22a%22%3A%5B1"
           "%2C-2%2C%7B%7D%5D%7D#X",
           "ss://YWVzLTEyOC1nY206cD4-PnE@203.0.113.6:8388#Ss",
           "hy2://a:b@203.0.113.7:443,20000-30000/?sni=h.example&obfs=salamander&obfs-password=o#H",
       }) {
    auto p = core::ParseLink(link);
    ASSERT_TRUE(p.ok()) << link;
    s.Profiles.push_back(std::move(*p));
  }
  s.Profiles.push_back(profile("e", "h"));
  s.Profiles.back().Outbound = core::Json::object();
  ASSERT_TRUE(store.SaveSecret(s).ok());
  // This is the exact text that SaveSecret made. It serves as the first case and as the starting
  // point for the random damage below.
  const std::string written = *unprotect(readRaw("subscription.bin"), store.KeyPath);
  EXPECT_EQ(store.Secret().first, s);

  // The security is reality but no key is given, so reading must mark the profile as unusable.
  const std::string reality =
      R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":)"
      R"("a","encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":"reality"}})";
  // Wraps one profile in the fixed frame of sub, profiles and updated, so a case differs from the
  // written layout only inside the profile.
  auto one = [](const std::string& profile) {
    return R"({"sub":"s","profiles":[)" + profile + R"(],"updated":"2026-12-20T20:25:09+03:00"})";
  };
  const std::string head = R"({"id":"a","name":"n","title":"t","proto":"p","scheme":"vless","host":"h","port":443,)";
  // Most cases leave the written form in one respect: a repeated key, a fraction, an escaped
  // letter, a port too large for 32 bits, swapped keys, trailing spaces or deep nesting. The first
  // and a few others keep to it.
  const std::string cases[] = {
      written,
      one(head + R"("exit":false,"outbound":)" + reality + "}"),
      one(head + R"("exit":true,"unusable":"кем-то записано","outbound":)" + reality + "}"),
      one(head + R"("exit":false,"outbound":{"protocol":"vless","protocol":"shadowsocks"}})"),
      one(head + R"("exit":false,"outbound":{"protocol":"freedom","n":1.5}})"),
      one(head + R"("exit":false,"outbound":{"protocol":"fr\u0065edom"}})"),
      one(head + R"("exit":false,"outbound":{}})"),
      one(head + R"("exit":false,"outbound":{"protocol":"freedom","n":-0,"m":[-7,0]}})"),
      one(head + R"("exit":false})"),
      one(R"({"id":"a","name":"n","title":"t","proto":"p","scheme":"vless","host":"h","port":99999999999,"exit":false})"),
      one(R"({"id":"a","name":"n\"q","title":"t","proto":"p","scheme":"vless","host":"h","port":1,"exit":false})"),
      one(R"({"id":"a","name":"ÿ","title":"t","proto":"p","scheme":"vless","host":"h","port":1,"exit":false})"),
      one(R"({"id":"a","title":"t","name":"n","proto":"p","scheme":"vless","host":"h","port":1,"exit":false})"),
      R"({"sub":"s","profiles":[],"updated":"2026-12-20T20:25:09+03:00"})",
      R"({"sub":"s","profiles":[],"updated":"yesterday"})",
      R"({"sub":"s","profiles":[],"updated":"2026-12-20T20:25:09+03:00"}   )",
      R"({"sub":"s","profiles":[{"id":"a"}],"updated":"2026-12-20T20:25:09+03:00"})",
      one(head + R"("exit":false,"outbound":)" + std::string(150, '[') + std::string(150, ']') + "}"),
  };
  for (const std::string& text : cases) {
    auto [direct, directErr] = read(text);
    // The first brace becomes a brace and a space. That means the same in JSON but is not how
    // SaveSecret lays out the file, so this copy is left to the general reader.
    auto [general, generalErr] = read("{ " + text.substr(1));
    EXPECT_EQ(direct, general) << text;
    EXPECT_EQ(directErr.ok(), generalErr.ok()) << text;
    // The error texts must match too, so nobody can tell from a message which reader was at work.
    EXPECT_EQ(directErr.text(), generalErr.text()) << text;
  }
  // The text of this case has no unusable key, so the reason is worked out while reading and is
  // not copied from the file.
  EXPECT_EQ(read(cases[1]).first.Profiles.at(0).Unusable, "у REALITY нет открытого ключа");

  // Damage here and there: whatever the own reader still takes, it reads as the general one.
  std::mt19937 rng(27);
  // Mostly characters that steer a JSON parser, with a few digits, a letter and a byte that is not
  // valid UTF-8.
  const std::string bytes = "\"\\{}[],:-1.5 x\xff";
  for (int i = 0; i < 400; ++i) {
    std::string text = written;
    // The position runs from 1 to the last byte and never hits 0. The first brace is replaced when
    // the general copy is built, so damage there would be mended in one text and not in the other.
    const size_t at = 1 + rng() % (text.size() - 1);
    // About one time in three a byte is removed, which shifts all that follows. Otherwise it is
    // overwritten in place, now and then with the same byte.
    if (rng() % 3 == 0) {
      text.erase(at, 1);
    } else {
      text[at] = bytes[rng() % bytes.size()];
    }
    auto [direct, directErr] = read(text);
    auto [general, generalErr] = read("{ " + text.substr(1));
    EXPECT_EQ(direct, general) << text;
    EXPECT_EQ(directErr.text(), generalErr.text()) << text;
  }
}

TEST_F(StoreTest, SecretKeepsWhatDecodedBeforeAnError) {
  auto sealed = [&](const std::string& json) {
    auto blob = protect(json, store.KeyPath);
    ASSERT_TRUE(blob.ok());
    writeRaw("subscription.bin", *blob);
  };
  // The bad list is reported, but the address read beside it is kept, so the caller can get a
  // useful record and an error together.
  sealed(R"({"sub":"https://a.example","profiles":5,"updated":"0001-01-01T00:00:00Z"})");
  auto [partial, err] = store.Secret();
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(partial.Sub, "https://a.example");

  // A time that cannot be parsed becomes the zero time and does not cost the rest of the record.
  sealed(R"({"sub":"https://a.example","updated":"yesterday"})");
  auto [badTime, err2] = store.Secret();
  EXPECT_FALSE(err2.ok());
  EXPECT_EQ(badTime.Sub, "https://a.example");
  EXPECT_EQ(badTime.Updated, kZeroTime);

  // When the text is no JSON at all there is nothing to keep, and the record is empty.
  sealed("not json");
  auto [none, err3] = store.Secret();
  EXPECT_FALSE(err3.ok());
  EXPECT_EQ(none, secret{});

  // The record's own form: keys in order, the zero time, an empty list as [].
  auto plain = unprotect(*store.Read("subscription.bin"), store.KeyPath);
  ASSERT_TRUE(store.SaveSecret(secret{}).ok());
  // Read again after the save: the text unsealed before it was still the one planted above.
  plain = unprotect(*store.Read("subscription.bin"), store.KeyPath);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, R"({"sub":"","profiles":[],"updated":"0001-01-01T00:00:00Z"})");
}

// Sets TZ for one test and puts it back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    // The value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Runs even when an ASSERT leaves the test early. The tzset call after the change makes the C
  // library take up the restored zone.
  ~ZoneScope() {
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string old_;
  // Tells a TZ that was unset from one set to an empty string; the two are restored differently.
  bool had_ = false;
};

TEST(StoreTime, FormatsAsRfc3339InLocalTime) {
  // The moment is 17:25:09 UTC. Moscow is three hours ahead and shows 20:25:09, while St. John's
  // in December is three and a half behind and shows 13:55:09.
  const Time t = time_point_cast<microseconds>(sys_days{2026y / 12 / 20} + 17h + 25min + 9s);
  struct Case {
    const char* zone;
    Time t;
    const char* want;
  };
  // The fraction loses its trailing zeros: 123 ms gives .123, one microsecond gives .000001 and a
  // whole second gives no point at all. The zero time is written in UTC even when the local zone
  // is Moscow.
  const std::vector<Case> cases = {
      {"Europe/Moscow", t + 123ms, "2026-12-20T20:25:09.123+03:00"},
      {"Europe/Moscow", t, "2026-12-20T20:25:09+03:00"},
      {"UTC", t + 1us, "2026-12-20T17:25:09.000001Z"},
      {"America/St_Johns", t, "2026-12-20T13:55:09-03:30"},
      {"Europe/Moscow", kZeroTime, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    // Lives for one turn of the loop, so each case starts from the original zone.
    ZoneScope zone(c.zone);
    EXPECT_EQ(FormatTime(c.t), c.want) << c.zone;
    auto back = ParseTime(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    // Parsing must give back the same moment, so the offset in the text has to be subtracted.
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

TEST(StoreTime, ParsesOnlyRfc3339) {
  // Digits past the microsecond are cut off, not rounded: .123456789 gives 123456 microseconds,
  // where rounding would give 123457.
  EXPECT_EQ(*ParseTime("2026-12-20T20:25:09.123456789+03:00"),
            time_point_cast<microseconds>(sys_days{2026y / 12 / 20} + 17h + 25min + 9s + 123456us));
  // A moment before 1970 is a negative count and must parse as well.
  EXPECT_EQ(*ParseTime("1969-12-31T23:59:59Z"), Time{} - 1s);
  // Near misses: no time of day, a space for the T, month 13, 30 February, hour 24, no offset, an
  // offset without its colon, a point with no digits and trailing text.
  for (const char* bad : {"", "2026-12-20", "2026-12-20 20:25:09Z", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-12-20T24:00:00Z", "2026-12-20T20:25:09", "2026-12-20T20:25:09+0300",
                          "2026-12-20T20:25:09.Z", "2026-12-20T20:25:09Zjunk"}) {
    EXPECT_FALSE(ParseTime(bad).ok()) << bad;
  }
}

TEST_F(StoreTest, ConcurrentSavesNeverShowAPartialFile) {
  constexpr int kWriters = 8;
  constexpr int kSaves = 60;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, bad{0};
  // Packs the writer and its round into one number and derives both flags from them, so a record
  // can be checked by itself. Writer 2 in round 5 saves want true, running false and fails 2005.
  // The two parts cannot run into each other while kSaves stays at or below 1000.
  auto value = [](int w, int i) { return core::Session{w % 2 == 0, i % 2 == 0, int64_t(w) * 1000 + i}; };

  std::thread reader([&] {
    while (!stop) {
      auto text = store.Read("session.json");
      if (!text) continue;  // not written yet
      // Asks for a discarded value in place of an exception, which would end the whole program if
      // it left this thread.
      core::Json j = core::Json::parse(*text, nullptr, false);
      ++reads;
      if (j.is_discarded()) {
        ++bad;
        continue;
      }
      core::Session s = core::SessionFromJson(j);
      // A file mixed from two saves could still be valid JSON. The ranges are checked first, then
      // the record is rebuilt from its number and must match in full.
      if (s.Fails < 0 || s.Fails % 1000 >= kSaves || s.Fails / 1000 >= kWriters ||
          !(s == value(int(s.Fails / 1000), int(s.Fails % 1000)))) {
        ++bad;
      }
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value, since the loop changes w while the threads run.
    // The rest is shared by reference and outlives them, as they are joined below.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kSaves; ++i) {
        if (store.SaveSession(value(w, i)).ok()) continue;
        ++failed;
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers are done, so the reader stays active for the whole time they save.
  stop = true;
  reader.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
  core::Session last = store.Session();
  // A writer's earlier saves are always followed by its own next one, so the last replacement of
  // all must be some writer's round 59. Which writer it is cannot be known.
  EXPECT_EQ(last.Fails % 1000, kSaves - 1) << "the final file is some writer's last save";
  EXPECT_EQ(modeOf(store.path("session.json")), 0600u);
}

TEST_F(StoreTest, FailedWriteKeepsTheOldFile) {
  writeRaw("valve.json", R"(["155.133.224.0/19"])");
  // The temporary file's place is taken by something that cannot be opened for writing.
  ASSERT_EQ(::mkdir(store.path("valve.json.tmp").c_str(), 0700), 0);
  // The new contents go to the temporary name first and replace the real file only at the end, so
  // a failure before that step leaves the old file whole.
  EXPECT_FALSE(store.Write("valve.json", "[]").ok());
  EXPECT_EQ(readRaw("valve.json"), R"(["155.133.224.0/19"])");
  ASSERT_EQ(::rmdir(store.path("valve.json.tmp").c_str()), 0);
  // The next save goes through and replaces a stale temporary file.
  ASSERT_TRUE(writeAtomic(store.path("valve.json.tmp"), "leftover").ok());
  EXPECT_TRUE(store.Write("valve.json", "[]").ok());
  EXPECT_EQ(readRaw("valve.json"), "[]");
}

TEST_F(StoreTest, FilesAreOwnerOnlyWhateverTheUmask) {
  // With a umask of 0 the system removes no rights, so the file shows exactly what the store asked
  // for.
  mode_t old = ::umask(0);
  // The result is kept and checked only after the umask is back, because an ASSERT here would
  // leave the process with the changed one.
  Error e = store.Write("reports.jsonl", "{}\n");
  ::umask(old);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(modeOf(store.path("reports.jsonl")), 0600u);
  auto missing = store.Read("nothing-here");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  // The logs entry exists but is a directory, so reading it fails with an error that must not pass
  // for a missing file.
  EXPECT_FALSE(IsNotExist(store.Read("logs").error()));
}

// Points the process-wide log at a file for one test and back at standard error after it.
class LogCapture {
 public:
  LogCapture() { EXPECT_TRUE(net::Log().Open(dir_.file("service.log")).ok()); }
  // The body of a destructor runs before the members go, so the log has left the file by the time
  // its folder is removed.
  ~LogCapture() { net::Log().UseStderr(); }
  std::string text() const { return dir_.read("service.log"); }

 private:
  TempDir dir_;
};

// Runs check in a child process with a bounded address space and a 20-second alarm, so a read that
// would grow without end or block for ever fails the case instead of the whole run. The child's exit
// code: 0 when check held.
int inChild(const std::function<bool()>& check) {
  // The child works on a copy of this process, and a GoogleTest failure recorded there would never
  // reach the parent. That is why the check answers with a bool.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Sets both the soft and the hard limit to 1 GiB, so an endless read fails to get memory
    // early.
    struct rlimit lim {
      rlim_t(1) << 30, rlim_t(1) << 30
    };
    // AddressSanitizer has reserved terabytes of shadow already: under it no limit of the address
    // space leaves room for anything, so the size caps are checked without one.
    if (!net::testing::kAddressSanitizer) ::setrlimit(RLIMIT_AS, &lim);
    ::alarm(20);
    bool ok = false;
    // Running out of memory under the limit arrives here as an exception and counts as a failed
    // check. The child then leaves with _exit, so the exit handlers and static destructors copied
    // from the parent do not run in it.
    try {
      ok = check();
    } catch (...) {}
    ::_exit(ok ? 0 : 1);
  }
  int st = 0;
  // A failed fork or wait gives -1, which no child can return, so it never passes for success.
  if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return -1;
  // A child ended by a signal gives 128 plus the signal number: when the alarm goes off, signal 14
  // gives 142.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(StoreTest, ReadsTakeOnlyRegularFilesWithinTheirCap) {
  // The values differ from an empty session, so a read that followed the link would show at once.
  const std::string outside = tmp.write("outside.json", R"({"want":true,"running":true,"fails":3})");
  core::Settings only = core::DefaultSettings();
  only.Mode = "only";
  core::Normalize(only);
  // Planting happens in the parent, where a failed ASSERT is recorded; only the check runs in the
  // child.
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::function<bool()> check;  // runs in a child
  };
  const std::vector<Case> cases = {
      {"settings.json is a link to /dev/zero",
       [&] { ASSERT_EQ(::symlink("/dev/zero", store.path("settings.json").c_str()), 0); },
       [&] { return store.Settings() == core::DefaultSettings() && !store.Read("settings.json").ok(); }},
      {"settings.json is a FIFO", [&] { ASSERT_EQ(::mkfifo(store.path("settings.json").c_str(), 0600), 0); },
       [&] { return store.Settings() == core::DefaultSettings() && !store.Read("settings.json").ok(); }},
      {"session.json is a link to a good file elsewhere",
       [&] { ASSERT_EQ(::symlink(outside.c_str(), store.path("session.json").c_str()), 0); },
       [&] { return store.Session() == core::Session{}; }},
      {"state.json is a directory", [&] { ASSERT_EQ(::mkdir(store.path("state.json").c_str(), 0700), 0); },
       [&] {
         auto r = store.Read("state.json");
         // A directory at the file's name must be an error of its own kind and not count as a
         // missing file, while State still answers with no routes.
         return !r.ok() && !IsNotExist(r.error()) && store.State().Routes.empty();
       }},
      {"settings.json one byte above the cap",
       [&] {
         std::string big = R"({"mode":"only"})";
         // Trailing spaces keep the text valid JSON, so size alone can be the reason for refusing
         // it. The next case, one byte shorter, must be read normally.
         big.resize(kMaxFileSize + 1, ' ');
         writeRaw("settings.json", big);
       },
       [&] {
         auto r = store.Read("settings.json");
         return store.Settings() == core::DefaultSettings() && !r.ok() && contains(r.error().text(), "больше");
       }},
      {"settings.json exactly at the cap",
       [&] {
         std::string big = R"({"mode":"only"})";
         big.resize(kMaxFileSize, ' ');
         writeRaw("settings.json", big);
       },
       [&] { return store.Settings() == only; }},
      {"subscription.bin above its cap",
       [&] {
         writeRaw("subscription.bin", "");
         // Stretches the empty file to one byte past its cap without writing any data, and does so
         // without the store's own Write.
         ASSERT_EQ(::truncate(store.path("subscription.bin").c_str(), off_t(kMaxSecretSize) + 1), 0);
       },
       [&] {
         auto [got, err] = store.Secret();
         return got == secret{} && contains(err.text(), "больше");
       }},
  };
  EXPECT_EQ(MaxFileSize("subscription.bin"), kMaxSecretSize);
  EXPECT_EQ(MaxFileSize("valve.json"), kMaxFileSize);
  for (const auto& c : cases) {
    // Clears what the previous case planted. Removing a link takes the link and not its target,
    // and a name that is not there is no matter, as the error is ignored.
    for (const char* f : {"settings.json", "session.json", "state.json", "subscription.bin"}) {
      std::error_code ec;
      std::filesystem::remove(store.path(f), ec);
    }
    c.plant();
    EXPECT_EQ(inChild(c.check), 0) << c.name;
  }
  EXPECT_EQ(tmp.read("outside.json"), R"({"want":true,"running":true,"fails":3})");
}

TEST_F(StoreTest, SavesReplaceWhatIsLeftAtTheTemporaryName) {
  const std::string victim = tmp.write("victim", "do not touch");
  struct Case {
    const char* name;
    std::function<void(const std::string& tmpPath)> plant;
  };
  const std::vector<Case> cases = {
      {"a link to a file elsewhere", [&](const std::string& t) { ASSERT_EQ(::symlink(victim.c_str(), t.c_str()), 0); }},
      {"a dangling link",
       [&](const std::string& t) { ASSERT_EQ(::symlink(tmp.file("made-through-link").c_str(), t.c_str()), 0); }},
      {"a stale file with wide rights",
       [&](const std::string& t) {
         // This is the same file as t, named from the temporary folder. Its rights of 0666 must
         // not carry over to the saved file.
         tmp.write("data/settings.json.tmp", "stale");
         ASSERT_EQ(::chmod(t.c_str(), 0666), 0);
       }},
  };
  core::Settings s = core::DefaultSettings();
  s.Mode = "only";
  core::Normalize(s);
  for (const auto& c : cases) {
    const std::string t = store.path("settings.json.tmp");
    c.plant(t);
    // Every later save goes through, not just the first one.
    for (int i = 0; i < 2; ++i) {
      Error e = store.SaveSettings(s);
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.text();
    }
    EXPECT_EQ(store.Settings(), s) << c.name;
    // Looks at the name itself and does not follow it, so a link moved into place by the save
    // would be caught.
    struct stat st {};
    ASSERT_EQ(::lstat(store.path("settings.json").c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    // lstat fails only when nothing is at the name. A plain stat would also fail on a dangling
    // link and so miss one that was left.
    EXPECT_NE(::lstat(t.c_str(), &st), 0) << c.name << ": nothing is left at the temporary name";
  }
  EXPECT_EQ(tmp.read("victim"), "do not touch");
  // Opening the dangling link for writing could have created its target, so the missing file shows
  // that the link was not followed.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("made-through-link")));
}

TEST_F(StoreTest, MachineKeyRepairs) {
  secret s;
  s.Sub = "https://panel.example/sub";
  ASSERT_TRUE(store.SaveSecret(s).ok());
  const std::string good = readRaw("subscription.bin");
  const std::string goodKey = tmp.read("etc/machine.key");
  // Holds the right key on purpose. If the link to it were followed, the old file would open, and
  // the case expects that it does not.
  const std::string elsewhere = tmp.write("elsewhere.key", goodKey);

  struct Case {
    const char* name;
    std::function<void()> damage;
    bool opensOld;        // the sealed file still opens
    const char* logLine;  // what the log says about it
  };
  // A key with the wrong contents or behind a link is replaced, so the old file is lost to it. A
  // key with only the wrong rights or owner keeps its bytes, so the old file still opens after the
  // repair.
  const std::vector<Case> cases = {
      {"a key of the wrong size", [&] { ASSERT_TRUE(writeAtomic(store.KeyPath, "short").ok()); }, false, "заменён"},
      {"an empty key", [&] { ASSERT_TRUE(writeAtomic(store.KeyPath, "").ok()); }, false, "заменён"},
      {"a link to a key elsewhere",
       [&] {
         ASSERT_EQ(::unlink(store.KeyPath.c_str()), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), store.KeyPath.c_str()), 0);
       },
       false, "заменён"},
      {"a key readable by everyone", [&] { ASSERT_EQ(::chmod(store.KeyPath.c_str(), 0644), 0); }, true, "0600"},
      {"a key owned by someone else",
       [&] {
         // Giving a file away needs root. Without it only the rights are changed, which still
         // leads to the same log line.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(store.KeyPath.c_str(), 1234, 1234), 0);
         }
         ASSERT_EQ(::chmod(store.KeyPath.c_str(), 0640), 0);
       },
       true, "0600"},
  };
  for (const auto& c : cases) {
    // Start each case from the good key and its sealed file.
    ASSERT_TRUE(writeAtomic(store.KeyPath, goodKey).ok());
    writeRaw("subscription.bin", good);
    c.damage();
    // Opened after the damage is done, so the log holds only what the read and the save below have
    // to say.
    LogCapture log;

    auto [got, err] = store.Secret();
    EXPECT_EQ(err.ok(), c.opensOld) << c.name << ": " << err.text();
    // When the key does not fit, the caller gets an empty record together with the error.
    EXPECT_EQ(got, c.opensOld ? s : secret{}) << c.name;
    // Saving works again at once, without anyone removing the key by hand.
    Error saved = store.SaveSecret(s);
    EXPECT_TRUE(saved.ok()) << c.name << ": " << saved.text();
    EXPECT_EQ(store.Secret().first, s) << c.name;

    struct stat st {};
    ASSERT_EQ(::lstat(store.KeyPath.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    // Whatever the damage was, the key ends as a regular file of 32 bytes that only its owner can
    // read.
    EXPECT_EQ(st.st_size, 32) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    if (::geteuid() == 0) {
      EXPECT_EQ(st.st_uid, 0u) << c.name;
      EXPECT_EQ(st.st_gid, 0u) << c.name;
    }
    // A replaced key no longer opens what the old one sealed.
    EXPECT_EQ(unprotect(good, store.KeyPath).ok(), c.opensOld) << c.name;
    EXPECT_TRUE(contains(log.text(), "машинный ключ " + store.KeyPath)) << c.name << ": " << log.text();
    EXPECT_TRUE(contains(log.text(), c.logLine)) << c.name << ": " << log.text();
  }
  EXPECT_EQ(tmp.read("elsewhere.key"), goodKey) << "a link's target is never written";

  // Reading alone never replaces a damaged key: the file it sealed might be restored with it.
  ASSERT_TRUE(writeAtomic(store.KeyPath, "short").ok());
  EXPECT_FALSE(store.Secret().second.ok());
  EXPECT_EQ(tmp.read("etc/machine.key"), "short");
}

}  // namespace
}  // namespace tervik::service

namespace tervik::service {
namespace {

// The child half of the test below: one report pushed into the data directory named by the
// environment, under strace.
TEST(StoreSyncs, DISABLED_PushOneReport) {
  // The other half sets this variable for the child. In an ordinary run it is absent, and the
  // DISABLED_ prefix keeps the test from running then.
  const char* dir = std::getenv("TERVIK_TEST_STORE");
  ASSERT_NE(dir, nullptr);
  auto s = openStore(std::string(dir) + "/data", std::string(dir) + "/machine.key");
  ASSERT_TRUE(s.ok());
  core::Report r;
  r.Kind = "connect";
  ASSERT_TRUE(s->PushReport(r).ok());
}

// A report is queued on every connect: its file reaches the disk before the rename (never an empty
// queue after a power cut), and that one flush is all it costs.
TEST(StoreSyncs, AReportIsFlushedOnce) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  TempDir tmp;
  // Resolved here, because under the shell or strace the same link would name that program and not
  // this one.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string trace = tmp.file("trace");
  // LeakSanitizer, when the program has it, cannot run under strace's ptrace and fails the exit.
  std::string cmd =
      "ASAN_OPTIONS=detect_leaks=0 TERVIK_TEST_STORE='" + tmp.path() +
      "' /usr/bin/strace -f -qq -e trace=fsync,fdatasync -o '" + trace + "' '" + self +
      "' --gtest_also_run_disabled_tests --gtest_filter=StoreSyncs.DISABLED_PushOneReport >/dev/null 2>&1";
  // openStore and the machine key do their own writes first: only the queue's own count here.
  int rc = std::system(cmd.c_str());
  // A failed run without a single fsync in the trace is taken to mean that tracing is not possible
  // here. If one was recorded, strace did work and the failure counts against the test below.
  if (WEXITSTATUS(rc) != 0 && tmp.read("trace").find("fsync") == std::string::npos) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  ASSERT_EQ(WEXITSTATUS(rc), 0);
  std::string t = tmp.read("trace");
  size_t n = 0;
  // The text searched for does not occur in fdatasync(, so those calls are traced but not counted.
  // A call that strace splits over two lines counts once, since the line that resumes it has no
  // bracket after the name.
  for (size_t at = t.find("fsync("); at != std::string::npos; at = t.find("fsync(", at + 1)) ++n;
  // None would mean that the report was not flushed before the rename; two or more would mean that
  // each connect pays extra.
  EXPECT_EQ(n, 1u) << t;
}

}  // namespace
}  // namespace tervik::service
