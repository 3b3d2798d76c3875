#include "client/core/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace tervik::core;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// n lines of exactly size bytes each, line feed included, told apart by their first characters.
std::string lines(int n, size_t size, char fill = 'x') {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string l = std::to_string(i) + ":";
    // resize pads or cuts, so the length holds for small sizes too: with size 1 the number
    // vanishes and the line is a bare line feed. At size 7 a five-digit number and its colon still
    // just fit.
    l.resize(size - 1, fill);
    out += l + "\n";
  }
  return out;
}

// True when tail is a suffix of whole and begins at offset 0 or right after a line feed. tail must
// not be longer than whole: the unsigned subtraction would wrap and compare would throw.
bool startsAtLine(const std::string& whole, const std::string& tail) {
  size_t at = whole.size() - tail.size();
  return whole.compare(at, std::string::npos, tail) == 0 && (at == 0 || whole[at - 1] == '\n');
}

}  // namespace

TEST(Report, JsonKeysOrderAndEmptiness) {
  Report r;
  r.T = 1766260000;
  r.V = "0.1.0";
  r.Kind = "start";
  r.OK = true;
  EXPECT_EQ(ReportLine(r), R"({"t":1766260000,"v":"0.1.0","kind":"start","ok":true})");

  // The four keys that are always written stay even at zero or empty; a false Auto or Ru and a
  // Ping of 0 leave no key behind.
  Report zero;
  EXPECT_EQ(ReportLine(zero), R"({"t":0,"v":"","kind":"","ok":false})");

  Report full;
  full.T = 5;
  full.V = "1.2";
  full.Win = "6.1.0";
  full.Kind = "fail";
  full.State = "error";
  full.Profile = "Германия";
  full.Proto = "VLESS";
  full.Auto = true;
  full.Ping = 87;
  full.OK = false;
  full.Err = "нет трафика";
  full.Mode = "all";
  full.Presets = {"steam", "deadlock"};
  full.Apps = {"discord"};
  full.Ru = true;
  full.Where = "Германия, Франкфурт";
  full.Plain = "Россия, Москва, Ростелеком";
  EXPECT_EQ(ReportLine(full),
            R"({"t":5,"v":"1.2","win":"6.1.0","kind":"fail","state":"error","profile":"Германия",)"
            R"("proto":"VLESS","auto":true,"ping":87,"ok":false,"err":"нет трафика","mode":"all",)"
            R"("presets":["steam","deadlock"],"apps":["discord"],"ru":true,"where":"Германия, Франкфурт",)"
            R"("plain":"Россия, Москва, Ростелеком"})");
}

TEST(Report, CleanHidesSecretsAndCutsPaths) {
  Report r;
  r.Kind = "fail";
  r.Err =
      "ядро не запустилось: vless://0f8a9b7c-1d2e-4f30-a1b2-c3d4e5f60718@203.0.113.7:443?sni=x#Имя; "
      "подписка https://sub.example/api/v1/client/abcdef123456?token=zz не ответила; "
      "id 0f8a9b7c-1d2e-4f30-a1b2-c3d4e5f60718; ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.8:8388";
  r.Where = "Германия, Франкфурт http://ip-api.example/json";
  r.Plain = "Россия, Москва, ключ QWxhZGRpbjpvcGVuIHNlc2FtZSBwbGVhc2U";
  r.Profile = "Группа https://provider.example/sub/ABCDEF";
  r.Apps = {"C:\\Program Files\\Discord\\Discord.EXE", "/usr/bin/firefox", "steam.exe"};
  r.Mode = "only";
  r.Presets = {"steam"};
  r.Ping = 40;

  Report c = Clean(r);
  for (const std::string* s : {&c.Err, &c.Where, &c.Plain, &c.Profile}) {
    EXPECT_THAT(*s, Not(HasSubstr("://"))) << *s;
    EXPECT_THAT(*s, Not(HasSubstr("0f8a9b7c"))) << *s;
  }
  EXPECT_THAT(c.Err, Not(HasSubstr("abcdef123456")));
  EXPECT_THAT(c.Err, HasSubstr("ядро не запустилось: [скрыто]"));
  EXPECT_THAT(c.Err, HasSubstr("id [скрыто];"));
  EXPECT_EQ(c.Where, "Германия, Франкфурт [скрыто]");
  EXPECT_EQ(c.Plain, "Россия, Москва, ключ [скрыто]");
  EXPECT_EQ(c.Profile, "Группа [скрыто]");
  EXPECT_THAT(c.Apps, ElementsAre("Discord", "firefox", "steam"));
  // Everything else is left as it was.
  EXPECT_EQ(c.Mode, r.Mode);
  EXPECT_EQ(c.Presets, r.Presets);
  EXPECT_EQ(c.Ping, r.Ping);
  // Cleaning twice changes nothing more.
  EXPECT_EQ(Clean(c), c);
}

TEST(Report, AppBases) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // Trailing separators go before the base name is taken, so "C:\Games\Steam\" gives "Steam". Only
  // one ".exe" is dropped: "a.exe.exe" gives "a.exe", unlike AppKey in the settings, which strips
  // until none is left.
  const Case cases[] = {
      {{"C:\\Games\\Steam\\steam.exe"}, {"steam"}},
      {{"C:\\Games\\Deadlock\\PROJECT8.EXE"}, {"PROJECT8"}},
      {{"D:\\Tools\\MyApp.Exe"}, {"MyApp"}},
      {{"C:\\Games\\Steam\\"}, {"Steam"}},
      {{"C:/Games//Steam//"}, {"Steam"}},
      {{"/usr/bin/firefox"}, {"firefox"}},
      {{"discord"}, {"discord"}},
      {{"Дискорд.exe"}, {"Дискорд"}},
      {{"archive.exe.bak"}, {"archive.exe.bak"}},
      {{"a.exe.exe"}, {"a.exe"}},
      {{".exe"}, {}},
      {{"C:\\.EXE"}, {}},
      {{""}, {}},
      {{"\\\\"}, {}},
      {{"///"}, {}},
      {{"."}, {}},
      {{"C:\\dir\\."}, {}},
      {{"exe"}, {"exe"}},
      {{"a", "", "b.exe", "/"}, {"a", "b"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    // The row with no input has no first element to name, so it gets a label of its own.
    SCOPED_TRACE(c.in.empty() ? "(none)" : c.in[0]);
    EXPECT_THAT(AppBases(c.in), ElementsAreArray(c.want));
  }
}

TEST(Report, SubID) {
  struct Case {
    const char* link;
    const char* want;
  };
  // Percent escapes are decoded before the length and the characters are judged: the escaped
  // Cyrillic row becomes four letters of two bytes, 8 bytes, and passes, while "%20" becomes a
  // blank and fails. Query, fragment, outer white space and a closing slash do not count. A
  // malformed escape spoils the link even when it sits in an earlier segment.
  const Case cases[] = {
      {"https://sub.example/api/v1/client/subscribe/AbC123-x_y", "AbC123-x_y"},
      {"https://sub.example/s/abcdef/", "abcdef"},
      {"  https://sub.example/s/abcdef\n", "abcdef"},
      {"https://sub.example/s/abcdef?token=123456789", "abcdef"},
      {"https://sub.example/s/abcdef#frag", "abcdef"},
      {"HTTPS://sub.example/s/abcdef", "abcdef"},
      {"https://sub.example/s/подписка", "подписка"},
      {"https://sub.example/s/%D0%BF%D0%BE%D0%B4%D0%BF", "подп"},
      {"https://sub.example/s/abc١٢٣", "abc١٢٣"},
      {"https://sub.example/s/abcde", ""},
      {"https://sub.example/s/abc.def", ""},
      {"https://sub.example/s/abc def", ""},
      {"https://sub.example/s/abc%20def", ""},
      {"https://sub.example/s/abc+def", ""},
      {"https://sub.example/s/abcdef\xff", ""},
      {"https://sub.example/s/ab💡cdef", ""},
      {"http://sub.example/s/abcdef", ""},
      {"ftp://sub.example/s/abcdef", ""},
      {"https:///s/abcdef", ""},
      {"https:abcdef/ghijkl", ""},
      {"sub.example/s/abcdef", ""},
      {"https://sub.example", ""},
      {"https://sub.example/", ""},
      {"https://sub.example/%zz/abcdef", ""},
      {"", ""},
  };
  const std::string longest(80, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(SubID(c.link), c.want);
  }
  EXPECT_EQ(SubID("https://sub.example/" + longest), longest);
  EXPECT_EQ(SubID("https://sub.example/" + longest + "a"), "");
  // Eighty bytes, not eighty letters: 41 two-byte letters are too long.
  std::string cyr;
  for (int i = 0; i < 41; ++i) cyr += "ж";
  EXPECT_EQ(SubID("https://sub.example/" + cyr), "");
}

TEST(ReportQueue, TrimKeepsTheNewestWholeLines) {
  // A 300-byte line onto a queue 100 bytes short of the cap.
  std::string q = lines(1, kReportQueueCap - 100 - 1000 * 204) + lines(204, 1000);
  // The first line is 204800 - 100 - 204000 = 700 bytes long, and 700 + 204000 gives the 204700
  // bytes expected here.
  ASSERT_EQ(q.size(), kReportQueueCap - 100);
  std::string grown = q + lines(1, 300, 'n');
  // The text is 205000 bytes, so the window begins at offset 200, inside the first line. The next
  // line start is at 700, which leaves 204300 bytes.
  std::string t = TrimQueue(grown);
  EXPECT_LE(t.size(), kReportQueueCap);
  EXPECT_TRUE(startsAtLine(grown, t));
  // Only as much as needed goes: the first line (700 bytes) covers the 200 bytes over.
  EXPECT_EQ(t.size(), grown.size() - (kReportQueueCap - 100 - 1000 * 204));

  EXPECT_EQ(TrimQueue(q), q);
  std::string exact = lines(1, kReportQueueCap);
  EXPECT_EQ(TrimQueue(exact), exact);
  // No line starts in the window: nothing is kept.
  EXPECT_EQ(TrimQueue(lines(1, kReportQueueCap + 1)), "");
  EXPECT_EQ(TrimQueue(std::string(kReportQueueCap * 2, 'x')), "");
  // The line starting exactly at (length - cap) is kept.
  std::string edge = lines(1, 10) + lines(1, kReportQueueCap);
  EXPECT_EQ(TrimQueue(edge), lines(1, kReportQueueCap));

  // The first lengths sit around 300 and the line lengths run from a bare line feed to 4096 bytes,
  // so the window bound falls both on line starts and inside lines.
  for (size_t first : {size_t(1), size_t(299), size_t(300), size_t(301), size_t(5000)}) {
    for (size_t line : {size_t(1), size_t(7), size_t(1000), size_t(4096)}) {
      // Two lines more than fit in the cap make the text too long in each combination; with
      // 1000-byte lines that is 206 lines, or 206000 bytes, before the first line is added.
      std::string big = lines(1, first) + lines(int(kReportQueueCap / line) + 2, line);
      std::string cut = TrimQueue(big);
      SCOPED_TRACE(std::to_string(first) + "/" + std::to_string(line));
      EXPECT_LE(cut.size(), kReportQueueCap);
      EXPECT_TRUE(startsAtLine(big, cut));
      // The cut may overshoot by less than one line: the next line start is at most line - 1 bytes
      // past the window bound.
      EXPECT_GT(cut.size() + line, kReportQueueCap);
    }
  }
}

TEST(ReportQueue, AppendCleansAndTrims) {
  Report r;
  r.Kind = "health";
  r.Err = "нет ответа от https://sub.example/s/secret123";
  std::string q = AppendReport("", r);
  EXPECT_EQ(q, R"({"t":0,"v":"","kind":"health","ok":false,"err":"нет ответа от [скрыто]"})"
               "\n");
  // 800 + 204 * 1000 is exactly the cap, so the report appended below must push out the oldest
  // line.
  std::string full = lines(1, 800) + lines(204, 1000);
  ASSERT_EQ(full.size(), kReportQueueCap);
  std::string after = AppendReport(full, r);
  EXPECT_LE(after.size(), kReportQueueCap);
  // The new report has to survive whole at the end; q, built on an empty queue above, is the
  // expected line.
  EXPECT_EQ(after.substr(after.size() - q.size()), q);
  EXPECT_TRUE(startsAtLine(full + q, after));
}

TEST(ReportQueue, TakeBatch) {
  // 40 lines of 1000 bytes: 32 whole lines go, 8 stay.
  std::string q = lines(40, 1000);
  ReportBatch b = TakeBatch(q);
  EXPECT_EQ(b.send, lines(32, 1000));
  EXPECT_EQ(b.send.size(), 32000u);
  EXPECT_EQ(b.rest, q.substr(32000));
  // The remaining 8000 bytes are under the batch size, so the next call sends them whole and
  // leaves nothing.
  EXPECT_EQ(TakeBatch(b.rest).send, b.rest);
  EXPECT_EQ(TakeBatch(b.rest).rest, "");

  // One line of 40000 bytes: exactly the first 32768.
  std::string one = lines(1, 40000);
  b = TakeBatch(one);
  EXPECT_EQ(b.send, one.substr(0, kReportBatch));
  EXPECT_EQ(b.rest, one.substr(kReportBatch));

  // A queue of the batch size, and one byte more, and a line feed right at the bound.
  std::string exact = lines(1, kReportBatch);
  EXPECT_EQ(TakeBatch(exact).send, exact);
  EXPECT_EQ(TakeBatch(exact).rest, "");
  // The queue is now 32769 bytes, but its first 32768 end in a line feed. That line feed counts as
  // inside the batch, so the full line goes and only "y" stays.
  b = TakeBatch(exact + "y");
  EXPECT_EQ(b.send, exact);
  EXPECT_EQ(b.rest, "y");
  // The second line crosses the bound, so just the first 100 bytes go, although the batch has room
  // for more.
  std::string over = lines(1, 100) + lines(1, kReportBatch);
  b = TakeBatch(over);
  EXPECT_EQ(b.send, lines(1, 100));
  // Joining both halves must give the queue back byte for byte.
  EXPECT_EQ(b.send + b.rest, over);

  EXPECT_EQ(TakeBatch("").send, "");
  EXPECT_TRUE(QueueBlank(" \n\t\n"));
  EXPECT_TRUE(QueueBlank(""));
  EXPECT_FALSE(QueueBlank("\n{}\n"));
}

TEST(ReportQueue, UnsentKeepsWhatWasQueuedDuringTheUpload) {
  const std::string a = "{\"t\":1}\n", b = "{\"t\":2}\n", c = "{\"t\":3}\n", d = "{\"t\":4}\n";
  struct Case {
    const char* name;
    std::string now, sent, want;
  };
  // In "cap dropped the first sent line" the queue starts with b, the surviving tail of the batch
  // a + b, so only c + d is unsent. "batch cut inside a line" is the case of a line longer than a
  // batch: the rest of that line still has to go out.
  const Case cases[] = {
      {"nothing new", a + b + c, a + b, c},
      {"all sent", a + b, a + b, ""},
      {"queued meanwhile", a + b + c + d, a + b, c + d},
      {"cap dropped the first sent line", b + c + d, a + b, c + d},
      {"cap dropped the whole batch", c + d, a + b, c + d},
      {"batch cut inside a line", std::string("abcdef\n") + d, "abc", "def\n" + d},
      {"nothing sent", a + b, "", a + b},
      {"queue gone", "", a + b, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Unsent(k.now, k.sent), k.want);
  }
  // Through the real cuts: a batch taken, reports pushed and the cap applied during the upload.
  std::string q = lines(204, 1000);
  ReportBatch batch = TakeBatch(q);
  std::string fresh;
  // Each of these lines is 5 + 4 + 988 + 2 = 999 bytes, so ten of them bring the queue to 213990
  // bytes.
  for (int i = 0; i < 10; ++i) fresh += "{\"t\":" + std::to_string(1000 + i) + std::string(988, ' ') + "}\n";
  std::string now = TrimQueue(q + fresh);
  // Makes sure the cap really cut something; otherwise the simple prefix case would be tested
  // again. Here 9190 bytes are over, which costs ten whole lines of the batch.
  ASSERT_LT(now.size(), q.size() + fresh.size());
  EXPECT_EQ(Unsent(now, batch.send), (q + fresh).substr(batch.send.size()));
}
