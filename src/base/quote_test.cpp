#include "base/quote.h"

#include <gtest/gtest.h>

namespace kelvarion::base {
namespace {

TEST(Quote, EscapesLikeGoPercentQ) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"postgresql", R"("postgresql")"},
      {"", R"("")"},
      {"16.4 ", R"("16.4 ")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\xc3\xa9 \xe2\x80\xa2", "\"caf\xc3\xa9 \xe2\x80\xa2\""},  // é and • stay
      {"bad\xff", R"("bad\xff")"},                                   // invalid UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},                                 // overlong form
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
  };
  // The overlong pair yields two \xNN escapes, because decodeRune rejects the two-byte sequence
  // and then each byte on its own.
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input: " << c.in;
  }
}

}  // namespace
}  // namespace kelvarion::base
