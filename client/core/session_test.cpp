/*
 * Pins the stored form of the connect intent: the exact text written, and a reader that falls back
 * field by field.
 */
#include "client/core/session.h"

#include <gtest/gtest.h>

namespace tervik::core {
namespace {

TEST(SessionJson, WritesAllThreeKeysInOrder) {
  EXPECT_EQ(Dump(ToJson(Session{})), R"({"want":false,"running":false,"fails":0})");
  EXPECT_EQ(Dump(ToJson(Session{true, true, 4})), R"({"want":true,"running":true,"fails":4})");
}

TEST(SessionJson, ReadingKeepsZeroForWhatIsMissingOrWrong) {
  // 18446744073709551615 is above the int64 maximum, so Fails stays 0 instead of wrapping to -1. A
  // negative count is taken as it is.
  const std::vector<std::pair<std::string, Session>> cases = {
      {R"({"want":true,"running":false,"fails":2})", {true, false, 2}},
      {R"({})", {}},
      {R"({"want":"yes","running":true,"fails":"2"})", {false, true, 0}},
      {R"({"fails":1.5,"want":true})", {true, false, 0}},
      {R"({"fails":-3,"other":[1]})", {false, false, -3}},
      {R"({"fails":18446744073709551615})", {}},
      {R"([true,true,1])", {}},
      {R"(null)", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(SessionFromJson(Json::parse(text)), want) << text;
}

}  // namespace
}  // namespace tervik::core
