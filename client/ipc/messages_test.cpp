/*
 * Checks the JSON that crosses the local socket, in both directions. The writing tests build
 * records, pass them through ToJson and compare the dumped text exactly, so key order and left-out
 * keys count as much as values. The reading tests start from text: round trips of what ToJson
 * wrote, then hand-written JSON whose missing, unknown or wrongly typed keys must leave zero
 * values behind. The MessageText tests go through ParseRequest and ParseResponse, which take raw
 * text and may refuse it, while the FromJson functions return a record for whatever JSON they get.
 * The tests share a few helpers but no state, so their order does not matter.
 */
#include "client/ipc/messages.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tervik::ipc {
namespace {

std::string dump(const Json& j) { return core::Dump(j); }

// One writing check: the JSON a record produced and the exact text it must dump to, with a name
// that is printed on a mismatch.
struct Case {
  std::string name;
  Json got;
  std::string want;
};

// Uses EXPECT, not ASSERT, so one mismatch does not hide the cases after it.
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
  // The outbound has to be non-empty: the tests that it never reaches the JSON would prove nothing
  // with an empty one.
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
  // An engaged optional is written even when the settings inside are all zero; only a null one
  // drops the key.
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

// Zero does not mean omitted for every field: "profiles" and "valve" are written as 0 and
// "selected" as "", while "since", "subUpdated", "error" and "exitIP" disappear.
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
  // The empty notes are dropped inside the nested record too, so the text holds
  // {"version":"1.1.0"} alone.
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

// These records are filled by position, in the order their fields are declared. Swapping two
// string fields in the header would still compile and show up here only as a text mismatch.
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
  // Assigns only the base part, which goes round the constructor that drops the outbound; Ping is
  // not touched and is set on the next line. The local variable named core does not get in the
  // way, because a name before :: is looked up only among namespaces and types.
  static_cast<core::Profile&>(direct) = core;
  direct.Ping = 120;
  // Ends in a comma so that each case can append its own "ping", which comes after the inlined
  // profile keys.
  const std::string head =
      R"({"id":"p1","name":"🇩🇪 Германия VLESS","title":"Германия","proto":"VLESS","scheme":"vless","host":"de.example","port":443,"exit":false,)";
  expectAll({
      {"constructed", ToJson(viaCtor), head + R"("ping":-1})"},
      {"assigned with outbound", ToJson(direct), head + R"("ping":120})"},
      {"zero", ToJson(Profile{}),
       R"({"id":"","name":"","title":"","proto":"","scheme":"","host":"","port":0,"exit":false,"ping":0})"},
  });
  // Public() gives back the same public profile the record was built from, with the latency left
  // behind.
  EXPECT_EQ(viaCtor.Public(), core.Public());
  EXPECT_TRUE(viaCtor.Outbound.empty());
}

// A profile the engine would refuse says why, after the keys every profile has.
TEST(MessageJson, ProfileCarriesWhyItCannotBeUsed) {
  core::Profile core = sampleProfile();
  core.Unusable = "у REALITY нет открытого ключа";
  Profile p(core, 0);
  const std::string text = core::Dump(ToJson(p));
  EXPECT_EQ(text,
            R"({"id":"p1","name":"🇩🇪 Германия VLESS","title":"Германия","proto":"VLESS","scheme":"vless",)"
            R"("host":"de.example","port":443,"exit":false,"unusable":"у REALITY нет открытого ключа","ping":0})");
  // Equality covers the inherited fields as well. It can hold because the constructor already left
  // the outbound out of p, so the text loses nothing.
  EXPECT_EQ(PipeProfileFromJson(Json::parse(text)), p);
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
  // The nested records are expected as their own dumps, so the full case checks which keys a
  // response has, their order and how lists are wrapped; the inner forms are pinned by the tests
  // above.
  expectAll({
      {"zero", ToJson(Response{}), R"({"ok":false})"},
      {"error", ToJson(fail), R"({"ok":false,"error":"нет подписки"})"},
      {"empty lists", ToJson(emptyLists), R"({"ok":true})"},
      {"full, keys in order", ToJson(full),
       R"({"ok":true,"status":)" + dump(ToJson(Status{})) + R"(,"profiles":[)" + dump(ToJson(full.Profiles[0])) +
           R"(],"groups":["Германия"],"settings":)" + dump(core::ToJson(core::Settings{})) +
           R"(,"check":[{"name":"a","result":"b","ok":true}],"text":"отчёт",)" + R"("presets":[)" +
           dump(core::ToJson(preset)) + "]}"},
  });
}

TEST(MessageJson, ReadingRoundTrips) {
  Status s;
  s.State = "connecting";
  // A negative time is still written, since only 0 counts as empty; were it dropped, s would come
  // back with 0 and differ.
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

  // Goes through text and a fresh parse instead of handing the Json value over, as a real message
  // would.
  Response back = ResponseFromJson(Json::parse(dump(ToJson(r))));
  // Equal text alone would miss a field that ToJson forgets to write, as it would be absent on
  // both sides. The comparisons of typed fields below catch that.
  EXPECT_EQ(dump(ToJson(back)), dump(ToJson(r)));
  ASSERT_TRUE(back.Status.has_value());
  EXPECT_EQ(*back.Status, s);
  EXPECT_EQ(back.Profiles, r.Profiles);
  EXPECT_EQ(back.Settings, r.Settings);
  EXPECT_EQ(back.Presets.at(0).Needs, r.Presets.at(0).Needs);

  // Request has no equality operator, so its fields are compared one by one.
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
  // Keys match exactly, letter case included: in the last case "Op" is just another unknown key
  // and does not overwrite the "status" read from "op".
  std::vector<ReadCase> cases = {
      {"empty object", "{}",
       [](const Request& r) {
         EXPECT_EQ(r.Op, "");
         EXPECT_FALSE(r.Settings.has_value());
       }},
      {"settings null", R"({"op":"set_settings","settings":null})",
       [](const Request& r) { EXPECT_FALSE(r.Settings.has_value()); }},
      {"settings absent", R"({"op":"set_settings"})", [](const Request& r) { EXPECT_FALSE(r.Settings.has_value()); }},
      {"settings of wrong type", R"({"op":"x","settings":"all"})",
       [](const Request& r) { EXPECT_FALSE(r.Settings.has_value()); }},
      {"settings object decodes over zero", R"({"settings":{"mode":"only"}})",
       [](const Request& r) {
         // ASSERT returns from this lambda only, so the loop below still runs the remaining cases.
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

  // One response with many faults at once, to show that a bad field costs neither its neighbours
  // nor the record around it.
  Response r = ResponseFromJson(Json::parse(
      R"({"ok":"yes","error":"e","status":{"state":"on","since":1.5,"profiles":"3","warnings":["a",1],)"
      R"("update":null,"current":{"ping":9223372036854775808,"auto":true}},"profiles":[{"id":"a","ping":-1},7],)"
      R"("groups":"g","check":[{"name":"n","ok":1}],"text":null})"));
  // Nothing is converted between types: the string "yes" is not true, and "3" below is not 3.
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "e");
  ASSERT_TRUE(r.Status.has_value());
  EXPECT_EQ(r.Status->State, "on");
  // 1.5 is not cut down to 1; a number with a fraction leaves the integer field at zero.
  EXPECT_EQ(r.Status->Since, 0);
  EXPECT_EQ(r.Status->Profiles, 0);
  EXPECT_EQ(r.Status->Warnings, (std::vector<std::string>{"a", ""}));  // an element of another type is empty
  EXPECT_FALSE(r.Status->Update.has_value());
  ASSERT_TRUE(r.Status->Current.has_value());
  // 9223372036854775808 is one more than the largest int64. It is neither wrapped to a negative
  // latency nor clamped, and "auto" beside it still reads.
  EXPECT_EQ(r.Status->Current->Ping, 0);  // beyond int64
  EXPECT_TRUE(r.Status->Current->Auto);
  // An element that is not a record is the zero record; the others still count.
  ASSERT_EQ(r.Profiles.size(), 2u);
  EXPECT_EQ(r.Profiles[0].ID, "a");
  EXPECT_EQ(r.Profiles[0].Ping, -1);
  EXPECT_EQ(r.Profiles[1], Profile{});
  // A lone string is not taken as a list of one.
  EXPECT_TRUE(r.Groups.empty());
  ASSERT_EQ(r.Check.size(), 1u);
  EXPECT_EQ(r.Check[0].Name, "n");
  // The number 1 does not count as true.
  EXPECT_FALSE(r.Check[0].OK);

  // Not an object at all: the zero record.
  EXPECT_EQ(dump(ToJson(ResponseFromJson(Json::parse("[1,2]")))), R"({"ok":false})");
}

TEST(MessageText, ParseRequestAndResponse) {
  // The newline after the object is accepted, so white space may follow a message.
  auto q = ParseRequest(R"({"op":"select","id":"p\ud800","settings":{"mode":"only"}})"
                        "\n");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->Op, "select");
  EXPECT_EQ(q->ID, "p\xEF\xBF\xBD");  // a lone surrogate is read as U+FFFD, not a reason to drop the request
  ASSERT_TRUE(q->Settings.has_value());
  EXPECT_EQ(q->Settings->Mode, "only");

  auto r = ParseResponse(R"({"ok":true,"status":{"state":"on"}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->Status->State, "on");

  // Only one JSON object is a message.
  for (const char* t : {"", "[]", "\"op\"", "null", "{\"op\":", "{} {}"}) {
    // "{} {}" is refused although its first object is complete: only white space may follow, not a
    // second value.
    EXPECT_FALSE(ParseRequest(t).has_value()) << t;
    EXPECT_FALSE(ParseResponse(t).has_value()) << t;
  }
}

TEST(MessageText, DeepNestingIsRefused) {
  // A local user's 200 KB request once crashed the service: the key after the deep value made the
  // ordered object copy it recursively until the stack ran out.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& t : {R"({"window":)" + deep + R"(,"op":"status"})",
                               R"({"op":"status","settings":{"apps":)" + deep + R"(,"mode":"only"}})"}) {
    EXPECT_FALSE(ParseRequest(t).has_value());
    // "window" and "op" mean nothing to a response, yet the text is refused here too: the bound
    // holds for the whole text, not just for the fields a record reads.
    EXPECT_FALSE(ParseResponse(t).has_value());
  }
  // A value nested within the bound and ignored by the record does not cost the request.
  auto q = ParseRequest(R"({"extra":)" + std::string(50, '[') + std::string(50, ']') + R"(,"op":"status"})");
  // The 50 lists sit inside the request's own object, so lowering core::kMaxJsonDepth to about
  // that figure would break this check.
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->Op, "status");
}

TEST(MessageText, ManyKeysReadInLinearTime) {
  // 95,000 keys in a 1 MiB request cost 16 s of CPU with an ordered object's lookup per key. The
  // bound only catches that blow-up; bench_pipe measures the real cost.
  for (bool nested : {false, true}) {
    // The wanted key comes last, behind 100,000 unknown ones, at the top level or inside
    // "settings", so both levels have to cope with many keys. The text is about 1.09 million
    // bytes.
    std::string t = nested ? R"({"op":"set_settings","settings":{)" : "{";
    for (int i = 0; i < 100000; ++i) t += "\"k" + std::to_string(i) + "\":0,";
    t += nested ? R"("mode":"only"}})" : R"("op":"status"})";
    std::optional<Request> q;
    // Starts far above any real run, so the first measurement replaces it.
    std::chrono::nanoseconds took = std::chrono::hours(1);
    for (int run = 0; run < 3; ++run) {  // the best of three, so a busy machine does not fail it
      auto start = std::chrono::steady_clock::now();
      q = ParseRequest(t);
      // The type is spelled out because the clock's own duration may differ from nanoseconds, and
      // std::min needs both arguments to be of one type.
      took = std::min<std::chrono::nanoseconds>(took, std::chrono::steady_clock::now() - start);
    }
    ASSERT_TRUE(q.has_value());
    if (nested) {
      ASSERT_TRUE(q->Settings.has_value());
      EXPECT_EQ(q->Settings->Mode, "only");
    } else {
      EXPECT_EQ(q->Op, "status");
    }
    // Only the quadratic blow-up (seconds) is caught here; the benchmark has the real figure.
    EXPECT_LT(took, std::chrono::seconds(1)) << nested;
  }
}

TEST(MessageJson, ReadProfileDropsOutbound) {
  // The reader drops the outbound as the writer does, so one that does arrive in a message never
  // gets into the record; the keys around it are read as usual.
  Profile p = PipeProfileFromJson(Json::parse(R"({"id":"a","port":80,"outbound":{"protocol":"vless"},"ping":5})"));
  EXPECT_EQ(p.ID, "a");
  EXPECT_EQ(p.Port, 80);
  EXPECT_EQ(p.Ping, 5);
  EXPECT_TRUE(p.Outbound.empty());
}

}  // namespace
}  // namespace tervik::ipc
