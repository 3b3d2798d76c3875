/*
 * Checks that the scanner cuts one JSON object out of a byte stream, whatever way the bytes are
 * split. Three table-driven tests build a new FrameScanner per row, since it carries its position,
 * open containers and state from one feed to the next. One compares the final state and the text
 * taken, one the index of the byte that is refused, and one feeds the same objects whole and then
 * byte by byte.
 */
#include "client/ipc/frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace tervik::ipc {
namespace {

struct Case {
  std::string name;
  // Fed in order to one scanner, so a row can split a token or an escape: a chunk ending in a
  // backslash makes the quote that opens the next chunk part of the string.
  std::vector<std::string> chunks;
  FrameScanner::State want;
  std::string value;  // when Done
};

TEST(FrameScanner, FindsTheFirstValue) {
  const std::vector<Case> cases = {
      {"one chunk with line feed", {"{\"op\":\"status\"}\n"}, FrameScanner::Done, "{\"op\":\"status\"}"},
      {"leading blanks dropped", {" \r\n\t{}"}, FrameScanner::Done, "{}"},
      {"split in many chunks", {"{\"o", "p\":", "\"x\"", "}"}, FrameScanner::Done, "{\"op\":\"x\"}"},
      {"braces inside strings", {R"({"a":"}{][","b":1})"}, FrameScanner::Done, R"({"a":"}{][","b":1})"},
      {"escaped quote and backslash", {R"({"a":"\"}\\"})"}, FrameScanner::Done, R"({"a":"\"}\\"})"},
      {"escape split across chunks", {R"({"a":"\)", R"("}"})"}, FrameScanner::Done, R"({"a":"\"}"})"},
      {"nested", {R"({"s":{"l":[{},[]]}} trailing)"}, FrameScanner::Done, R"({"s":{"l":[{},[]]}})"},
      {"second request left unread", {"{\"op\":\"a\"}\n{\"op\":\"b\"}\n"}, FrameScanner::Done, "{\"op\":\"a\"}"},
      {"incomplete", {"{\"op\":\"status\""}, FrameScanner::More, ""},
      {"array is not a message", {"[1]"}, FrameScanner::Invalid, ""},
      {"text is not a message", {"hello"}, FrameScanner::Invalid, ""},
      {"number is not a message", {"  42"}, FrameScanner::Invalid, ""},
      {"over the cap", {"{\"a\":\"" + std::string(100, 'x')}, FrameScanner::TooBig, ""},
      {"complete but over the cap", {"{\"a\":\"" + std::string(100, 'x') + "\"}"}, FrameScanner::TooBig, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cap of 64 bytes leaves room for the short rows and is passed by the long ones: the closed
    // object there has 6 + 100 + 2 = 108 bytes, and its closing brace does not save it from
    // TooBig.
    FrameScanner s(64);
    FrameScanner::State got = FrameScanner::More;
    // Only the state after the last chunk is kept, so earlier chunks of a row must leave the
    // object unfinished.
    for (const auto& ch : c.chunks) got = s.feed(ch);
    EXPECT_EQ(got, c.want);
    if (c.want == FrameScanner::Done) {
      EXPECT_EQ(s.take(), c.value);
    }
  }
}

// A peer's text is refused at the first byte that no object can continue with, not when a closing
// brace that never comes would have ended it.
TEST(FrameScanner, RefusesAtTheFirstImpossibleByte) {
  struct Early {
    std::string name;
    std::string text;
    // Counted from 0: in {"op":status} the colon is byte 5, so the s is refused at 6. In the
    // nesting row the object is itself one level, so bracket number kMaxDepth, at 5 + kMaxDepth -
    // 1, is one too many.
    size_t refusedAt;  // index of the byte that makes it Invalid; npos: never refused
  };
  const size_t never = std::string::npos;
  const std::vector<Early> cases = {
      {"not json", R"({not json)", 1},
      {"number where a key goes", R"({1:2})", 1},
      {"bare word as value", R"({"op":status})", 6},
      {"missing colon", R"({"a" 1})", 5},
      {"missing value", R"({"op":})", 6},
      {"trailing comma", R"({"a":1,})", 7},
      {"two values without a comma", R"({"a":1 "b":2})", 7},
      {"wrong closer", R"({"a":[1})", 7},
      {"misspelt literal", R"({"a":tru e})", 8},
      {"unknown escape", R"({"a":"\x"})", 7},
      {"bad unicode escape", R"({"a":"\u12g4"})", 10},
      {"raw line feed in a string", "{\"a\":\"x\ny\"}", 7},
      {"key that is not a string", R"({"a":1,true:1})", 7},
      {"nesting past the limit", R"({"a":)" + std::string(kMaxDepth, '['), 5 + kMaxDepth - 1},
      {"halfway request", R"({"op":)", never},
      {"halfway string", R"({"op":"sta)", never},
      {"halfway escape", R"({"op":"\u00)", never},
      {"halfway literal", R"({"a":fal)", never},
      {"nesting at the limit", R"({"a":)" + std::string(kMaxDepth - 2, '['), never},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameScanner s(1 << 20);
    size_t refused = never;
    for (size_t i = 0; i < c.text.size(); ++i) {
      if (s.feed(c.text.substr(i, 1)) == FrameScanner::Invalid) {
        refused = i;
        break;
      }
    }
    EXPECT_EQ(refused, c.refusedAt);
  }
}

TEST(FrameScanner, TakesEveryKindOfValue) {
  // The last object is exactly kMaxDepth levels deep, its braces plus kMaxDepth - 1 arrays, and
  // must still pass.
  const std::vector<std::string> objects = {
      R"({"a":[1,-2.5e+3,0,true,false,null,{"b":"\u00e9\n\t\"\\\/"}],"c":{},"d":[],"e":[[]]})",
      "{ \"a\" : 1 , \"b\" :\t[ 2 , 3 ] }",
      R"({"ключ":"значение 🇩🇪"})",
      R"({"a":)" + std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']') + "}",
  };
  for (const auto& o : objects) {
    SCOPED_TRACE(o);
    FrameScanner whole(1 << 20);
    EXPECT_EQ(whole.feed(o + "\n"), FrameScanner::Done);
    // The line feed fed after the object must not show up in the text.
    EXPECT_EQ(whole.take(), o);
    FrameScanner bytes(1 << 20);
    FrameScanner::State st = FrameScanner::More;
    for (char ch : o) st = bytes.feed(std::string_view(&ch, 1));
    EXPECT_EQ(st, FrameScanner::Done);
  }
}

}  // namespace
}  // namespace tervik::ipc
