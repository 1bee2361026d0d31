#include "webassets/webassets.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kelvarion::webassets {
namespace {

TEST(WebAssets, HoldsThePageWithItsTypes) {
  struct Case {
    const char* path;
    const char* mime;
    const char* contains;
  };
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8", "<title>Kelvarion</title>"},
      {"/index.html", "text/html; charset=utf-8", "kelvarion-theme"},
      {"", "text/html; charset=utf-8", "id=\"root\""},
      {"/", "text/html; charset=utf-8", "assets/index.js"},
      {"assets/index.js", "text/javascript; charset=utf-8", "ListInstances"},
      {"assets/index.css", "text/css; charset=utf-8", "badge-postgres"},
      {"icon.svg", "image/svg+xml", "<svg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Asset* a = FindAsset(c.path);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->mime, c.mime);
    EXPECT_NE(a->bytes.find(c.contains), std::string_view::npos);
  }
}

TEST(WebAssets, KeepsBinaryFilesWhole) {
  const Asset* ico = FindAsset("favicon.ico");
  ASSERT_NE(ico, nullptr);
  EXPECT_EQ(ico->mime, "image/x-icon");
  // An icon directory: reserved 0, type 1, then at least one picture; its NUL bytes must
  // survive the embedding.
  ASSERT_GE(ico->bytes.size(), 22u);
  EXPECT_EQ(ico->bytes.substr(0, 4), std::string_view("\0\0\1\0", 4));
  EXPECT_GT(static_cast<unsigned char>(ico->bytes[4]), 0);
}

TEST(WebAssets, HasOneScriptAndOneStylesheet) {
  std::set<std::string> scripts, styles;
  for (const Asset& a : AllAssets()) {
    if (a.path.starts_with("assets/") && a.path.ends_with(".js")) scripts.emplace(a.path);
    if (a.path.starts_with("assets/") && a.path.ends_with(".css")) styles.emplace(a.path);
    EXPECT_FALSE(a.bytes.empty()) << a.path;
  }
  EXPECT_EQ(scripts, std::set<std::string>{"assets/index.js"});
  EXPECT_EQ(styles, std::set<std::string>{"assets/index.css"});
}

TEST(WebAssets, FindsNothingElse) {
  for (const char* path : {"missing.html", "assets", "assets/", "index.htm", "../index.html",
                           "index.html?x=1", "ASSETS/INDEX.JS"}) {
    EXPECT_EQ(FindAsset(path), nullptr) << path;
  }
}

}  // namespace
}  // namespace kelvarion::webassets
