#include "client/core/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <functional>
#include <string>

#include "client/net/testing/sanitizers.h"

namespace tervik::core {
namespace {

using ::testing::HasSubstr;

std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The shape that used to overflow the stack: a deep value followed by another key of its object.
std::string deepThenKey(size_t depth) { return R"({"window":)" + nestedArrays(depth) + R"(,"op":"status"})"; }

// Runs f on a thread with a stack of `bytes`, far smaller than any real thread's.
void onSmallStack(size_t bytes, std::function<void()> f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  auto run = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &f), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ParseBounded, ReadsWhatJsonParseReads) {
  // Ordinary documents come out exactly as the library's own reader gives them, key order included.
  const char* const texts[] = {
      R"({"b":1,"a":[true,false,null],"c":{"x":"y","n":-5,"f":1.5,"u":18446744073709551615}})",
      R"([1,"two",{"three":[3]},[],{}])",
      R"("text with \"quotes\", \\ and \u00e9 \ud83d\ude00")",
      R"(  {"a" : 1 }  )",
      "42",
      "null",
      R"({"a":1,"b":2,"a":3})",                // a repeat keeps its first place and its last value
      R"({"a":{"x":1},"b":2,"a":{"y":[2]}})",  // ... whole values replaced
  };
  for (const char* t : texts) {
    auto got = ParseBounded(t);
    ASSERT_TRUE(got.ok()) << t << ": " << got.error().text();
    EXPECT_EQ(Dump(*got), Dump(Json::parse(t))) << t;
  }
  // Repeats in an object of many members are resolved the same way.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
  big.back() = '}';
  auto got = ParseBounded(big);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Dump(*got), Dump(Json::parse(big)));
  EXPECT_EQ(got->size(), 25u);
}

TEST(ParseBounded, ErrorsAreTheReadersOwn) {
  for (const char* t : {"", "{", "[1,]", "{\"a\" 1}", "nul", "{} {}", "\"\\x\""}) {
    auto got = ParseBounded(t);
    ASSERT_FALSE(got.ok()) << t;
    EXPECT_THAT(got.error().text(), HasSubstr("[json.exception.parse_error.")) << t;
    EXPECT_FALSE(got.error().Is(ErrTooDeep())) << t;
  }
}

TEST(ParseBounded, DepthIsBounded) {
  struct Case {
    std::string name, text;
    size_t maxDepth;
    bool ok;
  };
  const Case cases[] = {
      {"at the bound", nestedArrays(kMaxJsonDepth), kMaxJsonDepth, true},
      {"one past", nestedArrays(kMaxJsonDepth + 1), kMaxJsonDepth, false},
      {"objects count too", R"({"a":{"a":{"a":{"a":{"a":{}}}}}})", 5, false},
      {"mixed, within", R"({"a":[{"b":[1]}]})", 4, true},
      {"mixed, beyond", R"({"a":[{"b":[1]}]})", 3, false},
      {"deep and never closed", std::string(200000, '['), kMaxJsonDepth, false},
      {"deep, then another key", deepThenKey(100000), kMaxJsonDepth, false},
      {"brackets inside texts do not count", "[\"" + std::string(300, '[') + "\\\"{{{\"]", 2, true},
      {"a scalar has no depth", "5", 0, true},
  };
  for (const Case& c : cases) {
    auto got = ParseBounded(c.text, c.maxDepth);
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    if (!c.ok && !got.ok()) {
      EXPECT_TRUE(got.error().Is(ErrTooDeep())) << c.name << ": " << got.error().text();
      EXPECT_EQ(got.error().text(), "exceeded max depth");
    }
  }
}

TEST(ParseBounded, AllowedDepthIsSafeOnASmallStack) {
  // Every walk the program makes over a value it accepted (copy, compare, write, destroy) stays
  // within a stack far smaller than Windows' 1 MiB.
  std::string open, close;
  for (size_t i = 1; i < kMaxJsonDepth; ++i) {
    open += i % 2 ? R"({"k":)" : "[";
    close.insert(0, i % 2 ? "}" : "]");
  }
  const std::string text = open + "1" + close;
  ASSERT_TRUE(ParseBounded("[" + text + "]").ok());
  ASSERT_FALSE(ParseBounded("[[" + text + "]]").ok());
  bool done = false;
  onSmallStack((256 << 10) * net::testing::kStackScale, [&] {
    auto got = ParseBounded("[" + text + "," + text + "]");
    if (!got.ok()) return;
    Json copy = *got;
    std::string out = Dump(copy);
    bool same = copy == *got;
    copy = Json();
    done = same && out.size() > text.size();
  });
  EXPECT_TRUE(done);
}

TEST(ParseBounded, BadTextReadsAsReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string name, text, want;
  };
  const Case cases[] = {
      {"lone high surrogate", R"("a\ud800b")", "a" + fffd + "b"},
      {"lone low surrogate", R"("\udc00")", fffd},
      {"high at the end", R"("x\uD800")", "x" + fffd},
      {"high before a letter escape", R"("\ud800\n")", fffd + "\n"},
      {"two highs, then a pair", R"("\ud800\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {"a proper pair stays", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"an escaped backslash is no escape", R"("\\ud800")", "\\ud800"},
      {"bad UTF-8", "\"a\xff\"", "a" + fffd},
  };
  for (const Case& c : cases) {
    auto got = ParseBounded(c.text);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->get<std::string>(), c.want) << c.name;
  }
  // Keys and nested texts too.
  auto obj = ParseBounded(R"({"\udfff":["\ud800"]})");
  ASSERT_TRUE(obj.ok()) << obj.error().text();
  EXPECT_EQ((*obj)[fffd][0], fffd);
}

TEST(ParseBounded, WholeNumbersAsIntegers) {
  struct Case {
    const char* text;
    const char* asWritten;
    const char* whole;
  };
  const Case cases[] = {
      {"1e3", "1000.0", "1000"},
      {"1000.0", "1000.0", "1000"},
      {"-2E0", "-2.0", "-2"},
      {"5", "5", "5"},
      {"1.5", "1.5", "1.5"},
      {"1e-3", "0.001", "0.001"},
      {"-9.223372036854775808e18", "-9.223372036854776e+18", "-9223372036854775808"},
      {"1.8446744073709552e19", "1.8446744073709552e+19", "1.8446744073709552e+19"},  // 2^64: out of range
      {"1e300", "1e+300", "1e+300"},
      {R"({"n":[2.0,"2.0"]})", R"({"n":[2.0,"2.0"]})", R"({"n":[2,"2.0"]})"},
  };
  for (const Case& c : cases) {
    auto a = ParseBounded(c.text);
    auto w = ParseBounded(c.text, kMaxJsonDepth, Numbers::WholeAsIntegers);
    ASSERT_TRUE(a.ok() && w.ok()) << c.text;
    EXPECT_EQ(Dump(*a), c.asWritten) << c.text;
    EXPECT_EQ(Dump(*w), c.whole) << c.text;
  }
  EXPECT_TRUE(ParseBounded("1e3", kMaxJsonDepth, Numbers::WholeAsIntegers)->is_number_integer());
}

TEST(ParseBounded, ManyKeysCostLinearTime) {
  // Inserting into an ordered object looks each key up among the ones before it; 100,000 keys
  // took seconds that way. This bound only catches that blow-up.
  std::string text = "{";
  for (int i = 0; i < 100000; ++i) text += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("key7":"last"})";
  net::Result<Json> got = Json();
  std::chrono::nanoseconds took = std::chrono::hours(1);
  for (int run = 0; run < 3; ++run) {  // the best of three, so a busy machine does not fail it
    auto start = std::chrono::steady_clock::now();
    got = ParseBounded(text);
    took = std::min<std::chrono::nanoseconds>(took, std::chrono::steady_clock::now() - start);
  }
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 100000u);
  EXPECT_EQ(got->begin().key(), "key0");
  EXPECT_EQ((*got)["key7"], "last");
  // A quadratic reader takes seconds here, a linear one a few milliseconds (the benchmark has the
  // figure); the bound only catches the blow-up, so a loaded two-core machine never fails it.
  EXPECT_LT(took, std::chrono::seconds(1));
}

TEST(JsonReaders, Table) {
  Json j = Json::parse(R"({"s":"x","b":true,"i":-7,"big":2147483648,"neg":-2147483649,"u":18446744073709551615,
    "f":2.0,"t":"3","n":null,"list":["a",1,null,"b"],"notList":"a","obj":{"s":"inner"}})");
  std::string s = "keep";
  Read(j, "s", s);
  EXPECT_EQ(s, "x");
  for (const char* key : {"b", "i", "n", "missing"}) {
    std::string t = "keep";
    Read(j, key, t);
    EXPECT_EQ(t, "keep") << key;
  }
  bool b = false;
  Read(j, "b", b);
  EXPECT_TRUE(b);
  Read(j, "i", b);
  EXPECT_TRUE(b);

  struct IntCase {
    const char* key;
    int64_t want32, want64;  // what an int and an int64_t holding 1 become
  };
  const IntCase ints[] = {
      {"i", -7, -7}, {"big", 1, 2147483648}, {"neg", 1, -2147483649}, {"u", 1, 1}, {"f", 1, 1}, {"t", 1, 1},
      {"n", 1, 1},
  };
  for (const IntCase& c : ints) {
    int v32 = 1;
    int64_t v64 = 1;
    Read(j, c.key, v32);
    Read(j, c.key, v64);
    EXPECT_EQ(v32, c.want32) << c.key;
    EXPECT_EQ(v64, c.want64) << c.key;
  }
  uint64_t u = 1;
  Read(j, "u", u);
  EXPECT_EQ(u, 18446744073709551615u);
  Read(j, "i", u);
  EXPECT_EQ(u, 18446744073709551615u);

  // Lists: an element of another type is the element's zero value; null empties; other types keep.
  std::vector<std::string> list = {"old"};
  Read(j, "list", list);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "", "b"}));
  Read(j, "notList", list);
  EXPECT_EQ(list.size(), 4u);
  Read(j, "n", list);
  EXPECT_TRUE(list.empty());

  std::vector<std::string> records;
  auto inner = [](const Json& e) {
    std::string v = "zero";
    Read(e, "s", v);
    return v;
  };
  ReadList(Json::parse(R"({"l":[{"s":"a"},7,{"s":"b"}]})"), "l", records, inner);
  EXPECT_EQ(records, (std::vector<std::string>{"a", "zero", "b"}));

  std::optional<std::string> ref = "old";
  ReadRef(j, "s", ref, inner);
  EXPECT_EQ(ref, "old");
  ReadRef(j, "obj", ref, inner);
  EXPECT_EQ(ref, "inner");
  ReadRef(j, "n", ref, inner);
  EXPECT_FALSE(ref.has_value());

  // A value that is not an object has no keys.
  std::string none = "keep";
  Read(Json::parse("[1]"), "s", none);
  Read(Json("s"), "s", none);
  EXPECT_EQ(none, "keep");
}

// The streaming read hands over the list's objects and keeps everything else; put back together,
// the two are the value ParseBounded reads, and the depth bound still holds inside the list.
TEST(ParseBoundedStreaming, HandsOverTheListsObjectsOnly) {
  const char* const texts[] = {
      R"({"a":1,"list":[{"x":1},2,[{"y":1}],{"x":{"z":[]}}],"b":{"list":[{"q":1}]}})",
      R"({"list":[{"x":1}],"list":[{"x":2},{"x":3}]})",
      R"({"list":{"x":1}})",
      R"([{"list":[{"x":1}]}])",
      R"({"list":[{"x":1}],"list":null})",
  };
  for (const char* text : texts) {
    std::vector<Json> got;
    auto rest = ParseBoundedStreaming(
        text, "list", [&] { got.clear(); }, [&](Json&& e) { got.push_back(e); });
    ASSERT_TRUE(rest.ok()) << text;
    Json whole = *ParseBounded(text);
    if (whole.is_object() && whole.contains("list") && whole["list"].is_array()) {
      Json objects = Json::array(), others = Json::array();
      for (const Json& e : whole["list"]) (e.is_object() ? objects : others).push_back(e);
      EXPECT_EQ(Json(got), objects) << text;
      whole["list"] = others;
    } else {
      EXPECT_TRUE(got.empty()) << text;
    }
    EXPECT_EQ(*rest, whole) << text;
  }
  std::string deep = R"({"list":[)" + std::string(200, '[') + std::string(200, ']') + "]}";
  auto r = ParseBoundedStreaming(
      deep, "list", [] {}, [](Json&&) {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrTooDeep()));
}

}  // namespace
}  // namespace tervik::core
