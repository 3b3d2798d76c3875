#include "client/ctl/ctl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "client/core/json.h"
#include "client/ipc/pipe.h"

namespace tervik::ctl {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Answers with a fixed result and remembers what it was asked.
struct FakeCall {
  // The default answer has OK false, so a test that wants readable output has to set one, for
  // example with okWith.
  net::Result<ipc::Response> answer = ipc::Response{};
  int calls = 0;
  ipc::Request req;
  std::string socket;
  net::Duration limit{};

  // The lambda holds this, so the FakeCall must outlive the Caller and stay where it is; run uses
  // both within one call.
  Caller caller() {
    return [this](const net::Context& ctx, const ipc::Request& r, const std::string& s) {
      ++calls;
      req = r;
      socket = s;
      // What is left of the limit at the time of the call, which may be a little below what Limit
      // gave.
      limit = ctx.remaining();
      return answer;
    };
  }
};

struct Ran {
  int code;
  std::string out, err;
};

// The version and the socket path are fixed here, and the tests expect them back in the request
// and the call.
Ran run(FakeCall& fake, std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = Run(args, fake.caller(), out, err, "1.2.3", "/run/default.sock");
  return {code, out.str(), err.str()};
}

// Sets OK as well: without it Run stops at the refusal and does not get as far as FormatStatus.
ipc::Response okWith(ipc::Status s) {
  ipc::Response r;
  r.OK = true;
  r.Status = std::move(s);
  return r;
}

ipc::Status offStatus() {
  ipc::Status s;
  s.State = "off";
  s.Selected = "auto";
  s.Version = "1.2.3";
  return s;
}

TEST(Commands, RequestAndLimitPerCommand) {
  struct Case {
    std::vector<std::string> args;
    const char* op;
    const char* id;
    const char* sub;
    net::Duration limit;
  } cases[] = {
      {{"status"}, "status", "", "", 15s},
      {{"connect"}, "connect", "", "", 120s},
      {{"disconnect"}, "disconnect", "", "", 15s},
      {{"select", "0123456789"}, "select", "0123456789", "", 120s},
      {{"select", "auto"}, "select", "auto", "", 120s},
      {{"sub", "https://example.test/s"}, "set_sub", "", "https://example.test/s", 75s},
      {{"refresh"}, "refresh", "", "", 75s},
      {{"ping"}, "ping", "", "", 75s},
      {{"servers"}, "profiles", "", "", 15s},
      {{"check"}, "check", "", "", 120s},
      {{"routes"}, "routes", "", "", 75s},
      {{"diag"}, "diag", "", "", 120s},
      {{"--json", "diag"}, "diag", "", "", 120s},
      {{"diag", "--json"}, "diag", "", "", 120s},
      // After "--" a word that looks like an option is the argument.
      {{"select", "--", "-x"}, "select", "-x", "", 120s},
  };
  for (const auto& c : cases) {
    FakeCall fake;
    // The state is "off", so the connect row ends with exit code 1. That is not checked here: this
    // test looks at what was sent.
    fake.answer = okWith(offStatus());
    Ran r = run(fake, c.args);
    // Stops the test, because the checks below read fields that only a call fills in.
    ASSERT_EQ(fake.calls, 1) << c.args[0];
    EXPECT_EQ(fake.req.Op, c.op);
    EXPECT_EQ(fake.req.ID, c.id) << c.op;
    EXPECT_EQ(fake.req.Sub, c.sub) << c.op;
    EXPECT_EQ(fake.req.Window, "1.2.3") << c.op;
    EXPECT_FALSE(fake.req.Settings) << c.op;
    EXPECT_EQ(fake.socket, "/run/default.sock");
    // The limit was set just before the call: a little of it may have gone.
    EXPECT_LE(fake.limit, c.limit) << c.op;
    // Five seconds of slack for a slow machine; the limits lie at 15, 75 and 120 s, so one cannot
    // pass for another.
    EXPECT_GT(fake.limit, c.limit - 5s) << c.op;
  }
  // Ops that no command word sends are put to Limit directly, along with an empty one; those it
  // does not list get 15 s.
  EXPECT_EQ(Limit("set_settings"), 120s);
  EXPECT_EQ(Limit("update_apply"), 120s);
  EXPECT_EQ(Limit("update_check"), 75s);
  EXPECT_EQ(Limit("presets"), 15s);
  EXPECT_EQ(Limit(""), 15s);
}

TEST(Commands, SocketOption) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--socket", "/tmp/x.sock", "status"}, {"status", "--socket=/tmp/x.sock"}}) {
    FakeCall fake;
    fake.answer = okWith(offStatus());
    EXPECT_EQ(run(fake, args).code, kExitOK);
    EXPECT_EQ(fake.socket, "/tmp/x.sock");
  }
}

TEST(Commands, UsageErrorsCallNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "не указана команда"},
      {{"--json"}, "не указана команда"},
      {{"stat"}, "неизвестная команда «stat»"},
      {{"Status"}, "неизвестная команда «Status»"},
      {{"profiles"}, "неизвестная команда «profiles»"},  // the op, not a command word
      {{"select"}, "команде select нужен аргумент: ID или auto"},
      {{"select", ""}, "команде select нужен аргумент: ID или auto"},
      {{"sub"}, "команде sub нужен аргумент: адрес подписки"},
      {{"status", "now"}, "лишний аргумент «now»"},
      {{"select", "a", "b"}, "лишний аргумент «b»"},
      {{"--socket"}, "после --socket нужен путь"},
      {{"status", "--socket", ""}, "после --socket нужен путь"},
      {{"--socket=", "status"}, "после --socket нужен путь"},
      {{"--verbose", "status"}, "неизвестный ключ «--verbose»"},
      {{"-j", "status"}, "неизвестный ключ «-j»"},
      {{"sub", std::string(9000, 'a')}, "аргумент команды sub длиннее 8192 байт"},
      {{"\x1b[2J"}, "неизвестная команда «?[2J»"},
  };
  for (const auto& c : cases) {
    FakeCall fake;
    Ran r = run(fake, c.args);
    EXPECT_EQ(r.code, kExitUsage) << c.says;
    // A wrong command line has to be refused before the service hears of it.
    EXPECT_EQ(fake.calls, 0) << c.says;
    EXPECT_EQ(r.out, "") << c.says;
    // Pins the message, the blank line and the start of the usage text. In the last row ESC turns
    // into "?" and the printable "[2J" stays.
    EXPECT_THAT(r.err, StartsWith(std::string("tervikctl: ") + c.says + "\n\nИспользование: tervikctl"));
  }
}

TEST(Commands, HelpGoesToStandardOutput) {
  for (const char* h : {"-h", "--help"}) {
    FakeCall fake;
    Ran r = run(fake, {h});
    EXPECT_EQ(r.code, kExitOK);
    EXPECT_EQ(fake.calls, 0);
    EXPECT_EQ(r.out, Usage());
    EXPECT_EQ(r.err, "");
  }
  EXPECT_THAT(Usage(), HasSubstr("/run/tervik.sock"));
}

TEST(Answers, FailuresAndTheirExitCodes) {
  ipc::Response refused;
  refused.OK = false;
  refused.Error = "нет подписки";
  refused.Status = offStatus();

  ipc::Status failed = offStatus();
  failed.State = "error";
  failed.Error = "ядро не запустилось: [скрыто]";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    net::Result<ipc::Response> answer;
    int code;
    std::string err;
  } cases[] = {
      {"no service", {"connect"}, ipc::ErrNoService(), kExitFailed, "служба tervik не отвечает\n"},
      {"no service, json", {"--json", "status"}, ipc::ErrNoService(), kExitFailed, "служба tervik не отвечает\n"},
      {"closed without answer",
       {"status"},
       net::Error::New("служба закрыла соединение без ответа"),
       kExitFailed,
       "служба не ответила на «status»: служба закрыла соединение без ответа\n"},
      {"deadline",
       {"servers"},
       net::ErrDeadline(),
       kExitFailed,
       "служба не ответила на «profiles»: " + net::ErrDeadline().text() + "\n"},
      {"refused", {"refresh"}, refused, kExitFailed, "нет подписки\n"},
      {"refused, json", {"refresh", "--json"}, refused, kExitFailed, "нет подписки\n"},
      {"connect ended in error", {"connect"}, okWith(failed), kExitFailed, "ядро не запустилось: [скрыто]\n"},
      {"connect ended off", {"connect"}, okWith(offStatus()), kExitFailed, "не подключилось: состояние «выключен»\n"},
      {"error status is not a failure elsewhere", {"status"}, okWith(failed), kExitOK, ""},
      {"disconnect", {"disconnect"}, okWith(offStatus()), kExitOK, ""},
  };
  for (const auto& c : cases) {
    FakeCall fake;
    fake.answer = c.answer;
    Ran r = run(fake, c.args);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    bool json = std::find(c.args.begin(), c.args.end(), "--json") != c.args.end();
    if (!c.answer.ok()) {
      EXPECT_EQ(r.out, "") << c.name;
    } else if (json) {
      // The answer, compact, on one line, whatever it says.
      EXPECT_EQ(r.out, core::Dump(ipc::ToJson(*c.answer)) + "\n") << c.name;
    }
  }
}

TEST(Answers, UnwrittenOutputIsAFailure) {
  for (std::vector<std::string> args : {std::vector<std::string>{"status"}, {"--json", "status"}, {"--help"}}) {
    FakeCall fake;
    fake.answer = okWith(offStatus());
    std::ostringstream out, err;
    out.setstate(std::ios::badbit);
    EXPECT_EQ(ctl::Run(args, fake.caller(), out, err, "1.2.3", "/s"), kExitFailed) << args[0];
    EXPECT_EQ(err.str(), "tervikctl: ответ не записан в стандартный вывод\n");
  }
}

TEST(Answers, JsonIsTheAnswerAsItCame) {
  ipc::Response r = okWith(offStatus());
  ipc::CheckItem item{"Служба", "работает", true, ""};
  r.Check = {item};
  FakeCall fake;
  fake.answer = r;
  Ran got = run(fake, {"check", "--json"});
  EXPECT_EQ(got.code, kExitOK);
  EXPECT_EQ(got.out, core::Dump(ipc::ToJson(r)) + "\n");
  // Parsed again to check the key names and values themselves; the comparison above has the same
  // ToJson on both sides.
  core::Json back = core::Json::parse(got.out);
  EXPECT_EQ(back["check"][0]["name"], "Служба");
  EXPECT_EQ(back["status"]["state"], "off");
}

TEST(Format, Status) {
  ipc::Status s = offStatus();
  EXPECT_EQ(FormatStatus(s),
            "Состояние: выключен\n"
            "Выбор: авто\n"
            "Подписка: нет\n"
            "Служба: версия 1.2.3\n");

  s.State = "on";
  s.Since = 1766280000;
  s.HasSub = true;
  s.Profiles = 12;
  s.SubUpdated = 1766270000;
  s.Selected = "0123456789";
  s.Current = ipc::Current{"0123456789", "Германия", "VLESS", 48, false};
  s.ExitIP = "203.0.113.7";
  s.Valve = 3;
  s.IPv6 = true;
  s.Update = ipc::Update{"1.3.0", "исправления"};
  s.Warnings = {"Запущен другой клиент: v2rayN.exe. Закройте его полностью, в том числе из трея.",
                "Нет ответа через туннель."};
  std::string o = FormatStatus(s);
  EXPECT_THAT(o, StartsWith("Состояние: включён\n"));
  EXPECT_THAT(o, HasSubstr("Профиль: Германия · VLESS [0123456789], выбран вручную, 48 мс\n"));
  EXPECT_THAT(o, HasSubstr("Выбор: 0123456789\n"));
  EXPECT_TRUE(std::regex_search(o, std::regex("\nС: \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\n"))) << o;
  EXPECT_THAT(o, HasSubstr("Выход: 203.0.113.7\n"));
  EXPECT_THAT(o, HasSubstr("IPv6 через туннель: да\n"));
  EXPECT_THAT(o, HasSubstr("Сетей Valve мимо туннеля: 3\n"));
  EXPECT_THAT(o, HasSubstr("Подписка: есть, профилей: 12, обновлена 20"));
  EXPECT_THAT(o, HasSubstr("Доступно обновление: 1.3.0 (исправления)\n"));
  EXPECT_THAT(o, HasSubstr("Предупреждения:\n  Запущен другой клиент: v2rayN.exe."));
  EXPECT_THAT(o, HasSubstr("\n  Нет ответа через туннель.\n"));

  struct Case {
    const char* state;
    const char* word;
  } words[] = {{"off", "выключен"},
               {"connecting", "подключается"},
               {"on", "включён"},
               {"error", "ошибка"},
               {"weird\x1b", "weird?"}};
  for (const auto& c : words) {
    ipc::Status w = offStatus();
    w.State = c.state;
    w.Error = "причина";
    w.Current = ipc::Current{"aa", "A", "B", 0, true};
    std::string t = FormatStatus(w);
    EXPECT_THAT(t, StartsWith(std::string("Состояние: ") + c.word + "\nОшибка: причина\n")) << c.state;
    EXPECT_THAT(t, HasSubstr("выбран автоматически, не замерен\n")) << c.state;
  }
}

// Name comes before title here, while the table prints the title first, as its group column.
ipc::Profile prof(const char* id, const char* name, const char* title, const char* proto, int64_t ping) {
  ipc::Profile p;
  p.ID = id;
  p.Name = name;
  p.Title = title;
  p.Proto = proto;
  p.Ping = ping;
  return p;
}

TEST(Format, ServersInGroupOrderWithLatencies) {
  ipc::Response r = okWith(offStatus());
  r.Status->Selected = "bbbbbbbbbb";
  r.Profiles = {prof("aaaaaaaaaa", "Нидерланды · Hysteria", "Нидерланды", "Hysteria", -1),
                prof("bbbbbbbbbb", "Германия · VLESS", "Германия", "VLESS", 48),
                prof("cccccccccc", "Нидерланды · VLESS", "Нидерланды", "VLESS", 0)};
  r.Groups = {"Германия", "Нидерланды"};
  // Compares the whole table, so padding counts too: the longest name has 21 characters, so
  // "Германия · VLESS" with 16 is followed by 5 + 2 = 7 spaces. Within the second group
  // "aaaaaaaaaa" stays before "cccccccccc", as in Profiles.
  EXPECT_EQ(FormatServers(r),
            "  ID          Группа      Название               Протокол  Задержка\n"
            "* bbbbbbbbbb  Германия    Германия · VLESS       VLESS     48 мс\n"
            "  aaaaaaaaaa  Нидерланды  Нидерланды · Hysteria  Hysteria  нет ответа\n"
            "  cccccccccc  Нидерланды  Нидерланды · VLESS     VLESS     не замерен\n");

  // A title the groups do not list still shows; "auto" is said under the table.
  r.Status->Selected = "auto";
  r.Groups = {"Германия"};
  std::string o = FormatServers(r);
  EXPECT_THAT(o, HasSubstr("aaaaaaaaaa"));
  EXPECT_THAT(o, HasSubstr("cccccccccc"));
  // First in Profiles but in no listed group, "aaaaaaaaaa" has to come after the grouped profile.
  EXPECT_LT(o.find("bbbbbbbbbb"), o.find("aaaaaaaaaa"));
  EXPECT_THAT(o, HasSubstr("\nВыбор: авто\n"));

  // Groups and status are still set; the empty profile list alone decides the answer.
  r.Profiles.clear();
  EXPECT_EQ(FormatServers(r), "Профилей нет: добавьте подписку (tervikctl sub АДРЕС).\n");
}

TEST(Answers, JsonEscapesWhatATerminalWouldObey) {
  ipc::Response r = okWith(offStatus());
  r.Profiles = {prof("aaaaaaaaaa",
                     "x\x7fy\xc2\x9b"
                     "2J\xc2\x85",
                     "\u202Eabc\u2028", "VLESS", 5)};
  FakeCall fake;
  fake.answer = r;
  Ran got = run(fake, {"servers", "--json"});
  EXPECT_EQ(got.code, kExitOK);
  for (const char* raw : {"\x7f", "\xc2\x9b", "\xc2\x85", "\u202E", "\u2028"}) {
    EXPECT_THAT(got.out, Not(HasSubstr(raw))) << raw;
  }
  EXPECT_THAT(got.out, HasSubstr(R"(x\u007fy\u009b2J\u0085)"));
  EXPECT_THAT(got.out, HasSubstr(R"(\u202eabc\u2028)"));
  // Still the same answer for a program that reads it.
  core::Json back = core::Json::parse(got.out);
  EXPECT_EQ(core::Dump(back), core::Dump(ipc::ToJson(r)));
}

TEST(Format, HostileNamesCannotDriveTheTerminal) {
  ipc::Response r = okWith(offStatus());
  std::string longName(300, 'x');
  r.Profiles = {prof("aaaaaaaaaa", "\x1b]0;pwned\x07", "\x1b[31mкрасный",
                     "\xc2\x9b"
                     "2J",
                     5),
                prof("bbbbbbbbbb", longName.c_str(), "Я", "VLESS", 5)};
  std::string o = FormatServers(r);
  EXPECT_THAT(o, Not(HasSubstr("\x1b")));
  EXPECT_THAT(o, Not(HasSubstr("\x07")));
  EXPECT_THAT(o, Not(HasSubstr("\xc2\x9b")));
  EXPECT_THAT(o, HasSubstr("?[31mкрасный"));
  EXPECT_THAT(o, HasSubstr(std::string(39, 'x') + "…"));
  EXPECT_THAT(o, Not(HasSubstr(std::string(41, 'x'))));

  struct Case {
    std::string in;
    bool keepLines;
    std::string want;
  } cases[] = {
      {"обычный текст", false, "обычный текст"},
      {"a\nb\tc", false, "a?b?c"},
      {"a\nb\tc\r", true, "a\nb\tc?"},
      {"\x7f", false, "?"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", false, "??\xc2\xa0"},  // U+00A0 is printable
      {"\xc2", false, "\xc2"},
      // Bidi overrides and isolates would reorder what follows them; line and paragraph separators
      // break a line where the table has none.
      {"abc\u202Egpj.exe", false, "abc?gpj.exe"},
      {"\u202A\u202B\u202C\u202D", false, "????"},
      {"\u2066\u2067\u2068\u2069", false, "????"},
      {"\u200E\u200F\u061C", false, "???"},
      {"a\u2028b\u2029c", true, "a?b?c"},
      {"\u2027\u202F\u2065\u206A", false, "\u2027\u202F\u2065\u206A"},  // neighbours stay
      {"\xe2\x80", false, "\xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.in, c.keepLines), c.want) << c.in;

  FakeCall fake;
  ipc::Response bad;
  bad.Error = "плохо\x1b[2J";
  fake.answer = bad;
  EXPECT_EQ(run(fake, {"status"}).err, "плохо?[2J\n");
}

TEST(Format, CheckLinesAndReport) {
  std::vector<ipc::CheckItem> items = {{"Служба", "работает, версия 1.2.3", true, ""},
                                       {"Окно", "версия не пришла", false, ""},
                                       {"Выход", "203.0.113.7", true, "Нидерланды, Амстердам"}};
  EXPECT_EQ(FormatCheck(items),
            "[ok] Служба: работает, версия 1.2.3\n"
            "[!!] Окно: версия не пришла\n"
            "[ok] Выход: 203.0.113.7 (Нидерланды, Амстердам)\n");
  EXPECT_EQ(FormatCheck({}), "Проверка не дала строк.\n");

  FakeCall fake;
  ipc::Response r = okWith(offStatus());
  // There is no line feed at the end, so the last one in the expected output is added by endLine;
  // the inner line feed and the tab are kept, and ESC becomes "?".
  r.Text = "tervik: служба 1.2.3\n\tотступ\x1b";
  fake.answer = r;
  Ran got = run(fake, {"diag"});
  EXPECT_EQ(got.code, kExitOK);
  EXPECT_EQ(got.out, "tervik: служба 1.2.3\n\tотступ?\n");
}

}  // namespace
}  // namespace tervik::ctl
