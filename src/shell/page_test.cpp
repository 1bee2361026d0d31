/*
 * Checks PageFile against the index it serves. The empty path and "index.html" must give the same
 * bytes. Every src or href in the index must resolve with a fitting MIME type. Paths with a
 * leading slash, a query, a bare directory or a parent step must be refused.
 */
#include "shell/page.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace kelvarion::shell {
namespace {

TEST(PageFile, TheIndexAndEveryFileItLoadsAreServedWithTheirTypes) {
  auto index = PageFile("");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime.substr(0, 9), "text/html");
  auto same = PageFile("index.html");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->bytes, index->bytes);

  // Every script and style sheet the index names must be there, or the window stays blank.
  const std::string html(index->bytes);
  // Captures the quoted value of each src= or href= attribute. In the current index these are the
  // style sheet and the script.
  const std::regex ref(R"re((?:src|href)="([^"]+)")re");
  int refs = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[1];
    auto file = PageFile(path);
    ASSERT_TRUE(file) << path;
    if (path.ends_with(".js")) {
      EXPECT_EQ(file->mime.substr(0, 15), "text/javascript") << path;
    } else if (path.ends_with(".css")) {
      EXPECT_EQ(file->mime.substr(0, 8), "text/css") << path;
    }
    ++refs;
  }
  // Without this check, a pattern that matched nothing would let the loop pass without testing
  // anything.
  EXPECT_GT(refs, 0);
}

TEST(PageFile, UnknownPathsAreNotFound) {
  for (const char* path : {"missing.js", "/index.html", "assets/", "../index.html", "index.html?x=1"}) {
    EXPECT_FALSE(PageFile(path)) << path;
  }
}

}  // namespace
}  // namespace kelvarion::shell
