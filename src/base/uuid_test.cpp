/*
 * Checks the text form of 1000 generated ids and secrets, and that no two repeat.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace kelvarion::base {
namespace {

TEST(UUID, IsVersion4LowerCaseAndDistinct) {
  // The third group must start with 4 and the fourth with 8, 9, a or b, matching the bits NewUUID
  // forces.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Secret, UrlSafeLongAndDistinct) {
  const std::regex form("^[A-Za-z0-9_-]{32}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string s = NewSecret();
    EXPECT_TRUE(std::regex_match(s, form)) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace kelvarion::base
