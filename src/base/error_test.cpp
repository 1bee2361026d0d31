/*
 * Checks that Wrap puts context before the message and keeps every wrapped error reachable through
 * cause(), and that Result carries either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace kelvarion::base {
namespace {

TEST(Error, WrapPrefixesContextAndKeepsTheCauseChain) {
  const Error inner = Error::NotFound("sql: no rows in result set");
  // Two wraps make a chain of three errors, and the innermost not-found kind still shows on the
  // outermost one.
  const Error outer = Wrap(Wrap(inner, "get instance"), "start");
  EXPECT_EQ(outer.message(), "start: get instance: sql: no rows in result set");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "get instance: sql: no rows in result set");
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->message(), "sql: no rows in result set");
  EXPECT_TRUE(outer.IsNotFound());
  EXPECT_FALSE(Wrap(Error("boom"), "ctx").IsNotFound());
}

TEST(Error, ResultCarriesValueOrError) {
  const auto half = [](int n) -> Result<int> {
    if (n % 2 != 0) return Fail(Errorf("odd number {}", n));
    return n / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().message(), "odd number 3");
}

}  // namespace
}  // namespace kelvarion::base
