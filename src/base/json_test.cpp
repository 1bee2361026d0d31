/*
 * Feeds ParseJson texts that must pass, or fail with an exact message, to pin down the depth
 * limit, the NUL check and the positions that parse errors report.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvarion::base {
namespace {

std::string nested(int levels, char open = '[', char close = ']') {
  return std::string(size_t(levels), open) + std::string(size_t(levels), close);
}

// nested(64) sits exactly at the limit and passes, while one more level fails. The NUL follows a
// 26-byte object, so its column is 27. "[1, 2" and "" fail just past their last byte.
TEST(Json, DepthNulAndSyntaxAreRefusedWithTheirPlace) {
  const struct {
    std::string text;
    std::string error;  // "" when the text parses
  } cases[] = {
      {R"({"a": [1, {"b": "x"}]})", ""},
      {nested(64), ""},
      {nested(65), "JSON nested deeper than 64 levels"},
      // 120 KB of brackets, as a hostile socket line: refused before any parser sees it.
      {R"({"method":"GetAppVersion","args":)" + nested(60000) + "}",
       "JSON nested deeper than 64 levels"},
      {std::string(100000, '{'), "JSON nested deeper than 64 levels"},
      // Brackets inside strings (escaped quotes too) are text, not nesting.
      {"[\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"]", ""},
      {std::string("{\"method\":\"GetAppVersion\"}\0junk", 31), "a NUL byte at line 1, column 27"},
      {"{\n  \"a\": 1,\n  \"b\": tru\n}", "not valid JSON at line 3, column 11"},
      {"[1, 2", "not valid JSON at line 1, column 6"},
      {"", "not valid JSON at line 1, column 1"},
      {"[1] [2]", "not valid JSON at line 1, column 5"},
  };
  for (const auto& c : cases) {
    // ParseJson runs CheckJsonText first, so the bracket-heavy cases fail on depth before nlohmann
    // parses anything.
    auto j = ParseJson(c.text);
    EXPECT_EQ(j ? "" : j.error().message(), c.error) << c.text.substr(0, 80);
  }
}

TEST(Json, DepthLimitIsTheCallers) {
  // The caller's limit replaces 64: at a limit of 3, three levels pass and four fail.
  EXPECT_TRUE(CheckJsonText(nested(3), 3));
  EXPECT_EQ(CheckJsonText(nested(4, '{', '}'), 3).error().message(),
            "JSON nested deeper than 3 levels");
  // nlohmann::json keeps object keys sorted, unlike the default ordered_json, so the dump lists
  // "a" first.
  auto plain = ParseJson<nlohmann::json>(R"({"b": 1, "a": 2})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->dump(), R"({"a":2,"b":1})");
}

}  // namespace
}  // namespace kelvarion::base
