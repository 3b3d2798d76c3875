/*
 * Checks that wrapping keeps both the text and the identity of each cause, that success behaves as
 * an empty error, and that Result gives back whichever of value or error it was built from.
 */
#include "client/net/error.h"

#include <gtest/gtest.h>

namespace tervik::net {
namespace {

TEST(Error, WrapKeepsTheCauseFindable) {
  const Error sentinel = Error::New("нет трафика");
  Error mid = Error::Wrap("проверка не прошла", sentinel);
  // WrapText adds nothing to the text, so mid's text is put in by hand; the chain is then top,
  // mid, sentinel.
  Error top = Error::WrapText("кандидат 2 (Авто): " + mid.text(), mid);

  EXPECT_EQ(mid.text(), "проверка не прошла: нет трафика");
  EXPECT_EQ(top.text(), "кандидат 2 (Авто): проверка не прошла: нет трафика");
  EXPECT_TRUE(top.Is(sentinel));
  EXPECT_TRUE(top.Is(mid));
  EXPECT_TRUE(top.Is(top));
  EXPECT_EQ(top.cause(), mid);
  EXPECT_EQ(mid.cause(), sentinel);
  EXPECT_TRUE(sentinel.cause().ok());

  // Same text is not the same error.
  EXPECT_FALSE(top.Is(Error::New("нет трафика")));
  // The chain is followed from wrapper to cause only, never back.
  EXPECT_FALSE(sentinel.Is(mid));
}

TEST(Error, SuccessIsEmpty) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.text(), "");
  EXPECT_TRUE(ok.Is(Error()));
  // Success matches only success, in both directions.
  EXPECT_FALSE(Error::New("x").Is(Error()));
  EXPECT_FALSE(ok.Is(Error::New("x")));
  // Wrapping success gives the reason alone, not a dangling ": ".
  EXPECT_EQ(Error::Wrap("reason", ok).text(), "reason");
}

TEST(Result, HoldsValueOrError) {
  Result<int> v = 7;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  EXPECT_TRUE(v.error().ok());
  Result<int> e = Error::New("плохо");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "плохо");
}

}  // namespace
}  // namespace tervik::net
