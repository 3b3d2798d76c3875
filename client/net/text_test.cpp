/*
 * Pins down the text helpers with tables of inputs and expected results, run in a loop that names
 * the failing case. The inputs lean towards the edges: invalid, cut and overlong UTF-8, white
 * space outside ASCII, letters with irregular case pairs, and the extreme durations. Expected
 * values are exact bytes, so a change in escaping or replacement shows up at once.
 */
#include "client/net/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace tervik::net {
namespace {

using namespace std::chrono_literals;

// Raw string literals keep the expected escapes readable: R"("\xff")" is the six characters of the
// quoted output. The NUL case passes a length of 3, without which the string would end at its
// first byte.
TEST(Quote, MatchesGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"Статус", R"("Статус")"},
      {"café ✓ 😀", R"("café ✓ 😀")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc3\x28", R"("\xc3(")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u0085", R"("\u0085")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b\u2028\ufeff", R"("\u200b\u2028\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
      {"\ufffd", "\"\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Covers both sides of each unit change, dropped trailing zeros, and zero minutes or seconds that
// must still be printed. The two int64_t limits guard the buffer size and the negation of the
// smallest value.
TEST(DurationString, MatchesGo) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds in;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1100ns, "1.1µs"},
      {1ms, "1ms"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {5s, "5s"},
      {8s, "8s"},
      {80s, "1m20s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {10min, "10m0s"},
      {1h, "1h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.in), c.want) << c.in.count();
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \t\n a b \r\n", "a b"},
      {"\u00a0x\u3000", "x"},
      {"\u0085x\u2029\u2000\u200a\u202f\u205f\u1680", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\xff ", "\xff"},
      {" \xe2\x80", "\xe2\x80"},   // cut rune: kept, never space
      {"\xa0x\xa0", "\xa0x\xa0"},  // a lone Latin-1 byte is not U+00A0
      {"  Привет  ", "Привет"},
  };
  // A failing input is shown through Quote, which makes invisible spaces and bad bytes readable.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(Fields, SplitsAtRunsOfWhiteSpace) {
  using V = std::vector<std::string_view>;
  // The tab and newline together form one separator, so no empty piece appears between c and d.
  EXPECT_EQ(Fields("  a b\u00a0c\t\nd  "), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(Fields(""), V{});
  EXPECT_EQ(Fields(" \u3000 "), V{});
  // The literal is split because a hex escape takes in every hex digit that follows; unsplit, the
  // a would become part of it.
  EXPECT_EQ(Fields("\xff"
                   "a b"),
            (V{"\xff"
               "a",
               "b"}));
  EXPECT_EQ(Fields("vless://x\r\nss://y"), (V{"vless://x", "ss://y"}));
  EXPECT_TRUE(HasSpace("a\u00a0b"));
  EXPECT_TRUE(HasSpace("a\nb"));
  EXPECT_FALSE(
      HasSpace("a\xa0"
               "b"));
  EXPECT_FALSE(HasSpace("Привет"));
}

// Includes characters that must stay put, such as × between the Latin-1 capitals and the ß in
// straße, and an invalid byte that must not disturb the letter after it.
TEST(ToLower, SimpleCaseMapping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Hello WORLD 123", "hello world 123"},
      {"ПРИВЕТ Мир ЁЖ", "привет мир ёж"},
      {"ЇЎЄҐӀ", "їўєґӏ"},
      {"ÀÉÎÕÜÞ×", "àéîõüþ×"},
      {"ĀĞŁŃŒŸŽ", "āğłńœÿž"},
      {"ǄǅƁƐȺ", "ǆǆɓɛⱥ"},
      {"ƂƇǶȻǍɅ", "ƃƈƕȼǎʌ"},
      {"ΑΒΓ ΣΩ Ά Ώ", "αβγ σω ά ώ"},
      {"İ", "i"},
      {"ẞẠ", "ßạ"},
      {"ԱՖ", "աֆ"},
      {"ＡＺ", "ａｚ"},
      {"\xff"
       "A",
       "\xff"
       "a"},
      {"straße", "straße"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

// A surrogate's three bytes give three replacements, while an embedded NUL is valid and stays.
TEST(ValidUTF8, ReplacesEachBadByte) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ok Ок", "ok Ок"},
      {"a\xff"
       "b",
       "a\ufffd"
       "b"},
      {"\xe2\x82", "\ufffd\ufffd"},
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
      {"\xc0\xaf", "\ufffd\ufffd"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace tervik::net
