// `kelvarion serve` across restarts: the page's address stays the same, so an open tab gets
// back in after serve was restarted, unless a new token is asked for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "base/files.h"
#include "cli/cli_harness.h"

namespace kelvarion::testing {
namespace {

std::string tokenOf(const std::string& line) {
  std::smatch m;
  return std::regex_search(line, m, std::regex("token=([0-9a-f]+)$")) ? m[1].str() : "";
}

TEST(ServeToken, KeptInTheDataRootUnlessANewOneIsAskedFor) {
  CliHarness h("file:///nonexistent/manifest.json");
  std::string line;
  ASSERT_TRUE(h.StartServe(&line)) << line;
  const std::string first = tokenOf(line);
  ASSERT_EQ(first.size(), 64u) << line;
  h.StopServe();

  const auto kept = h.root() / "serve-token";
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::ReadFile(kept).value(), first);

  ASSERT_TRUE(h.StartServe(&line)) << line;
  EXPECT_EQ(tokenOf(line), first) << "a restarted serve keeps its address";
  h.StopServe();

  ASSERT_TRUE(h.StartServe(&line, {}, {"--new-token"})) << line;
  const std::string fresh = tokenOf(line);
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_NE(fresh, first);
  EXPECT_EQ(base::ReadFile(kept).value(), fresh);
}

}  // namespace
}  // namespace kelvarion::testing
