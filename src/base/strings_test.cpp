/*
 * Table and example tests for the string helpers, including the two-byte forms led by 0xC2 that
 * TrimSpace and HasControlCharacter single out.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace kelvarion::base {
namespace {

TEST(Strings, TrimSpace) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Postgres 16 \t\n", "Postgres 16"}, {"   ", ""},    {"", ""},
      {"\xc2\xa0name\xc2\xa0", "name"},      {"a b", "a b"}, {"\xc3\xa0", "\xc3\xa0"},  // à stays
  };
  // Each input is streamed on failure, so the failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Strings, PercentEncodeKeepsOnlyUnreserved) {
  EXPECT_EQ(PercentEncode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(PercentEncode("p@ss:w/rd?#%"), "p%40ss%3Aw%2Frd%3F%23%25");
  EXPECT_EQ(PercentEncode("a b\xc3\xa9"), "a%20b%C3%A9");
  EXPECT_EQ(PercentEncode(""), "");
}

TEST(Strings, LowerAndJoin) {
  EXPECT_EQ(ToLower("Postgres 16.4 (2)"), "postgres 16.4 (2)");
  EXPECT_EQ(Join({"a", "b", "c"}, "; "), "a; b; c");
  EXPECT_EQ(Join({}, "; "), "");
}

TEST(Strings, HasControlCharacter) {
  for (const char* yes : {"x\ntouch PWNED #", "tab\there", "\x1b[2J", "del\x7f", "csi\xc2\x9b"})
    EXPECT_TRUE(HasControlCharacter(yes)) << yes;
  // "\xc2\xa0" passes because 0xA0 & 0xE0 is 0xA0, not 0x80, while the "\xc2\x9b" case above gives
  // 0x80 and is caught.
  for (const char* no : {"app-db", "Postgres 16 (2)", "caf\xc3\xa9", "nbsp\xc2\xa0x", ""})
    EXPECT_FALSE(HasControlCharacter(no)) << no;
}

}  // namespace
}  // namespace kelvarion::base
