#include "client/ipc/messages.h"

#include <gtest/gtest.h>

namespace tervik::ipc {
namespace {

std::string dump(const Json& j) { return core::Dump(j); }

struct Case {
  std::string name;
  Json got;
  std::string want;
};

void expectAll(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(dump(c.got), c.want) << c.name;
}

core::Profile sampleProfile() {
  core::Profile p;
  p.ID = "p1";
  p.Name = "🇩🇪 Германия VLESS";
  p.Title = "Германия";
  p.Proto = "VLESS";
  p.Scheme = "vless";
  p.Host = "de.example";
  p.Port = 443;
  p.Outbound = Json::parse(R"({"protocol":"vless","settings":{"id":"secret-uuid"}})");
  return p;
}

TEST(MessageJson, RequestOmitsEmptyKeys) {
  Request opOnly;
  opOnly.Op = "status";
  Request full;
  full.Op = "select";
  full.Sub = "https://sub.example/x";
  full.ID = "auto";
  full.Settings = core::Settings{};
  full.Window = "1.2.3";
  expectAll({
      {"zero", ToJson(Request{}), R"({"op":""})"},
      {"op only", ToJson(opOnly), R"({"op":"status"})"},
      {"full, keys in order", ToJson(full),
       R"({"op":"select","sub":"https://sub.example/x","id":"auto","settings":)" +
           dump(core::ToJson(core::Settings{})) + R"(,"window":"1.2.3"})"},
  });
}

TEST(MessageJson, StatusOmitsEmptyKeys) {
  Status full;
  full.State = "on";
  full.Error = "e";
  full.Since = 1700000000;
  full.Selected = "auto";
  full.Version = "1.0.0";
  full.HasSub = true;
  full.SubUpdated = 1700000001;
  full.Profiles = 3;
  full.Warnings = {"w1", "w2"};
  full.Valve = 13;
  full.IPv6 = true;
  full.Healthy = true;
  full.Update = Update{"1.1.0", ""};
  full.Current = Current{};
  full.ExitIP = "203.0.113.7";
  Status emptyRef;
  emptyRef.Update = Update{};  // present but empty: still written
  emptyRef.Warnings = {};
  expectAll({
      {"zero", ToJson(Status{}),
       R"({"state":"","selected":"","version":"","hasSub":false,"profiles":0,"valve":0,"ipv6":false,"healthy":false})"},
      {"full", ToJson(full),
       R"({"state":"on","error":"e","since":1700000000,"selected":"auto","version":"1.0.0","hasSub":true,)"
       R"("subUpdated":1700000001,"profiles":3,"warnings":["w1","w2"],"valve":13,"ipv6":true,"healthy":true,)"
       R"("update":{"version":"1.1.0"},"current":{"id":"","title":"","proto":"","ping":0,"auto":false},)"
       R"("exitIP":"203.0.113.7"})"},
      {"present empty update", ToJson(emptyRef),
       R"({"state":"","selected":"","version":"","hasSub":false,"profiles":0,"valve":0,"ipv6":false,"healthy":false,"update":{"version":""}})"},
  });
}

TEST(MessageJson, SmallRecordsOmitEmptyKeys) {
  expectAll({
      {"current zero: all five keys", ToJson(Current{}), R"({"id":"","title":"","proto":"","ping":0,"auto":false})"},
      {"current full", ToJson(Current{"p1", "Германия", "VLESS", 42, true}),
       R"({"id":"p1","title":"Германия","proto":"VLESS","ping":42,"auto":true})"},
      {"update zero", ToJson(Update{}), R"({"version":""})"},
      {"update notes", ToJson(Update{"2.0.0", "исправления"}), R"({"version":"2.0.0","notes":"исправления"})"},
      {"check zero", ToJson(CheckItem{}), R"({"name":"","result":"","ok":false})"},
      {"check where", ToJson(CheckItem{"Сайт", "открылся", true, "Германия, Берлин"}),
       R"({"name":"Сайт","result":"открылся","ok":true,"where":"Германия, Берлин"})"},
  });
}

TEST(MessageJson, ProfileNeverCarriesOutbound) {
  core::Profile core = sampleProfile();
  Profile viaCtor(core, -1);
  Profile direct;  // the outbound set on the record itself must not leak either
  static_cast<core::Profile&>(direct) = core;
  direct.Ping = 120;
  const std::string head =
      R"({"id":"p1","name":"🇩🇪 Германия VLESS","title":"Германия","proto":"VLESS","scheme":"vless","host":"de.example","port":443,"exit":false,)";
  expectAll({
      {"constructed", ToJson(viaCtor), head + R"("ping":-1})"},
      {"assigned with outbound", ToJson(direct), head + R"("ping":120})"},
      {"zero", ToJson(Profile{}),
       R"({"id":"","name":"","title":"","proto":"","scheme":"","host":"","port":0,"exit":false,"ping":0})"},
  });
  EXPECT_EQ(viaCtor.Public(), core.Public());
  EXPECT_TRUE(viaCtor.Outbound.empty());
}

TEST(MessageJson, ResponseOmitsEmptyKeys) {
  Response fail;
  fail.Error = "нет подписки";
  Response full;
  full.OK = true;
  full.Status = Status{};
  full.Profiles = {Profile(sampleProfile(), 0)};
  full.Groups = {"Германия"};
  full.Settings = core::Settings{};
  full.Check = {CheckItem{"a", "b", true, ""}};
  full.Text = "отчёт";
  core::Preset preset;
  preset.ID = "steam";
  preset.Title = "Steam";
  preset.Procs = {"steam"};
  full.Presets = {preset};
  Response emptyLists;  // empty lists are left out, not written as [] or null
  emptyLists.OK = true;
  emptyLists.Profiles = {};
  emptyLists.Groups = {};
  expectAll({
      {"zero", ToJson(Response{}), R"({"ok":false})"},
      {"error", ToJson(fail), R"({"ok":false,"error":"нет подписки"})"},
      {"empty lists", ToJson(emptyLists), R"({"ok":true})"},
      {"full, keys in order", ToJson(full),
       R"({"ok":true,"status":)" + dump(ToJson(Status{})) + R"(,"profiles":[)" +
           dump(ToJson(full.Profiles[0])) + R"(],"groups":["Германия"],"settings":)" +
           dump(core::ToJson(core::Settings{})) + R"(,"check":[{"name":"a","result":"b","ok":true}],"text":"отчёт",)" +
           R"("presets":[)" + dump(core::ToJson(preset)) + "]}"},
  });
}

TEST(MessageJson, ReadingRoundTrips) {
  Status s;
  s.State = "connecting";
  s.Since = -5;
  s.Warnings = {"w"};
  s.Update = Update{"9.9.9", "n"};
  s.Current = Current{"id", "t", "p", 7, true};
  s.ExitIP = "198.51.100.1";
  Response r;
  r.OK = true;
  r.Status = s;
  r.Profiles = {Profile(sampleProfile(), 33)};
  r.Groups = {"g1", "g2"};
  r.Settings = core::DefaultSettings();
  r.Check = {CheckItem{"n", "r", false, "w"}};
  r.Text = "text";
  r.Presets = {core::PresetTable().at(1)};

  Response back = ResponseFromJson(Json::parse(dump(ToJson(r))));
  EXPECT_EQ(dump(ToJson(back)), dump(ToJson(r)));
  ASSERT_TRUE(back.Status.has_value());
  EXPECT_EQ(*back.Status, s);
  EXPECT_EQ(back.Profiles, r.Profiles);
  EXPECT_EQ(back.Settings, r.Settings);
  EXPECT_EQ(back.Presets.at(0).Needs, r.Presets.at(0).Needs);

  Request q;
  q.Op = "set_settings";
  q.Settings = core::DefaultSettings();
  q.Window = "1.0.0";
  Request qb = RequestFromJson(Json::parse(dump(ToJson(q))));
  EXPECT_EQ(qb.Op, q.Op);
  EXPECT_EQ(qb.Settings, q.Settings);
  EXPECT_EQ(qb.Window, q.Window);
}

TEST(MessageJson, ReadingIsTolerant) {
  struct ReadCase {
    std::string name;
    std::string json;
    std::function<void(const Request&)> check;
  };
  std::vector<ReadCase> cases = {
      {"empty object", "{}", [](const Request& r) {
         EXPECT_EQ(r.Op, "");
         EXPECT_FALSE(r.Settings.has_value());
       }},
      {"settings null", R"({"op":"set_settings","settings":null})",
       [](const Request& r) { EXPECT_FALSE(r.Settings.has_value()); }},
      {"settings absent", R"({"op":"set_settings"})", [](const Request& r) { EXPECT_FALSE(r.Settings.has_value()); }},
      {"settings of wrong type", R"({"op":"x","settings":"all"})",
       [](const Request& r) { EXPECT_FALSE(r.Settings.has_value()); }},
      {"settings object decodes over zero", R"({"settings":{"mode":"only"}})", [](const Request& r) {
         ASSERT_TRUE(r.Settings.has_value());
         EXPECT_EQ(r.Settings->Mode, "only");
         EXPECT_EQ(r.Settings->Selected, "");
       }},
      {"wrong types leave the field, others still read", R"({"op":5,"sub":["x"],"id":"p1","window":true})",
       [](const Request& r) {
         EXPECT_EQ(r.Op, "");
         EXPECT_EQ(r.Sub, "");
         EXPECT_EQ(r.ID, "p1");
         EXPECT_EQ(r.Window, "");
       }},
      {"unknown keys ignored", R"({"op":"status","extra":{"a":[1,2]},"Op":"other"})",
       [](const Request& r) { EXPECT_EQ(r.Op, "status"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(RequestFromJson(Json::parse(c.json)));
  }

  Response r = ResponseFromJson(Json::parse(
      R"({"ok":"yes","error":"e","status":{"state":"on","since":1.5,"profiles":"3","warnings":["a",1],)"
      R"("update":null,"current":{"ping":9223372036854775808,"auto":true}},"profiles":[{"id":"a","ping":-1},7],)"
      R"("groups":"g","check":[{"name":"n","ok":1}],"text":null})"));
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "e");
  ASSERT_TRUE(r.Status.has_value());
  EXPECT_EQ(r.Status->State, "on");
  EXPECT_EQ(r.Status->Since, 0);
  EXPECT_EQ(r.Status->Profiles, 0);
  EXPECT_TRUE(r.Status->Warnings.empty());
  EXPECT_FALSE(r.Status->Update.has_value());
  ASSERT_TRUE(r.Status->Current.has_value());
  EXPECT_EQ(r.Status->Current->Ping, 0);  // beyond int64
  EXPECT_TRUE(r.Status->Current->Auto);
  EXPECT_TRUE(r.Profiles.empty());  // one element is not a record
  EXPECT_TRUE(r.Groups.empty());
  ASSERT_EQ(r.Check.size(), 1u);
  EXPECT_EQ(r.Check[0].Name, "n");
  EXPECT_FALSE(r.Check[0].OK);

  // Not an object at all: the zero record.
  EXPECT_EQ(dump(ToJson(ResponseFromJson(Json::parse("[1,2]")))), R"({"ok":false})");
}

TEST(MessageJson, ReadProfileDropsOutbound) {
  Profile p = PipeProfileFromJson(Json::parse(R"({"id":"a","port":80,"outbound":{"protocol":"vless"},"ping":5})"));
  EXPECT_EQ(p.ID, "a");
  EXPECT_EQ(p.Port, 80);
  EXPECT_EQ(p.Ping, 5);
  EXPECT_TRUE(p.Outbound.empty());
}

}  // namespace
}  // namespace tervik::ipc
