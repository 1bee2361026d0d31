/*
 * Table test for ValidUTF8: valid text, an embedded NUL included, comes back as it was, and each
 * rejected byte becomes one replacement.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace kelvarion::base {
namespace {

TEST(ValidUTF8, ReplacesEveryInvalidByteAndKeepsValidText) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain ascii\n", "plain ascii\n"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                  // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong, three bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  // The scan restarts one byte after each rejected lead, and every continuation byte that follows
  // is rejected on its own. That is why a bad three-byte sequence gives three replacements.
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelvarion::base
