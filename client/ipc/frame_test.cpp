#include "client/ipc/frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace tervik::ipc {
namespace {

struct Case {
  std::string name;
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
    FrameScanner s(64);
    FrameScanner::State got = FrameScanner::More;
    for (const auto& ch : c.chunks) got = s.feed(ch);
    EXPECT_EQ(got, c.want);
    if (c.want == FrameScanner::Done) EXPECT_EQ(s.take(), c.value);
  }
}

}  // namespace
}  // namespace tervik::ipc
