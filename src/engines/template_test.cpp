// Templates against a stand-in initialisation that writes a few files and counts its runs;
// the real engines' copies are compared with fresh clusters in template_engine_test.cpp.
#include "engines/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/files.h"
#include "support/engine_mirror.h"
#include "support/test_support.h"

namespace kelvarion::engines {
namespace {

namespace fs = std::filesystem;
using testing::EngineSandbox;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(CopyTree, KeepsContentModesAndLinks) {
  testing::TempDir tmp;
  const fs::path from = tmp.path() / "from";
  fs::create_directories(from / "base" / "1");
  testing::WriteFile(from / "PG_VERSION", "16\n");
  testing::WriteFile(from / "base" / "1" / "rel", std::string(100000, 'x'));
  testing::WriteFile(from / "tool", "#!/bin/sh\n");
  testing::WriteFile(from / "shared", "s");
  testing::WriteFile(from / "setgid", "g");
  fs::create_symlink("base/1/rel", from / "link");
  ::chmod(from.c_str(), 0700);
  ::chmod((from / "base").c_str(), 0750);
  ::chmod((from / "PG_VERSION").c_str(), 0600);
  ::chmod((from / "tool").c_str(), 0755);
  ::chmod((from / "shared").c_str(), 0666);      // more than the usual mask lets a creation have
  ::chmod((from / "setgid").c_str(), 02750);     // a bit no creation sets
  ::chmod((from / "base" / "1").c_str(), 0500);  // filled before it becomes read-only

  const fs::path to = tmp.path() / "to";
  auto copied = CopyTree(from.string(), to.string());
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, (TreeSize{8, 3 + 100000 + 10 + 2}));
  EXPECT_EQ(base::ReadFile(to / "base" / "1" / "rel").value_or(""), std::string(100000, 'x'));
  EXPECT_EQ(base::ReadFile(to / "PG_VERSION").value_or(""), "16\n");
  EXPECT_EQ(fs::read_symlink(to / "link"), "base/1/rel");
  for (const char* rel : {"", "base", "PG_VERSION", "tool", "shared", "setgid", "base/1"})
    EXPECT_EQ(modeOf(to / rel), modeOf(from / rel)) << rel;
  EXPECT_EQ(modeOf(to / "base" / "1"), 0500u);
  // Writable again, so that the temporary folder can go.
  ::chmod((from / "base" / "1").c_str(), 0700);
  ::chmod((to / "base" / "1").c_str(), 0700);

  EXPECT_FALSE(CopyTree(from.string(), to.string())) << "the target must not exist";
}

// Files are copied by several threads: every one of many arrives whole, and one that cannot
// be read fails the copy with its own name.
TEST(CopyTree, ManyFilesAndTheFirstFailure) {
  testing::TempDir tmp;
  const fs::path from = tmp.path() / "from";
  for (int d = 0; d < 4; ++d) {
    for (int f = 0; f < 150; ++f) {
      const fs::path dir = from / "base" / std::to_string(d);
      fs::create_directories(dir);
      testing::WriteFile(dir / std::to_string(f),
                         std::string(static_cast<size_t>(f * 37), 'a' + d));
    }
  }
  // Progress climbs to the total, which the last report gives.
  std::vector<std::pair<int64_t, int64_t>> reports;
  auto copied = CopyTree(from.string(), (tmp.path() / "to").string(),
                         [&](int64_t done, int64_t total) { reports.emplace_back(done, total); });
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(copied->entries, 1 + 4 + 600);
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_EQ(reports.back(), std::make_pair(copied->bytes, copied->bytes));
  for (int d = 0; d < 4; ++d) {
    for (int f = 0; f < 150; f += 7) {
      const fs::path rel = fs::path("base") / std::to_string(d) / std::to_string(f);
      EXPECT_EQ(base::ReadFile(tmp.path() / "to" / rel).value_or("?"),
                std::string(static_cast<size_t>(f * 37), 'a' + d))
          << rel;
    }
  }

  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  const fs::path locked = from / "base" / "2" / "77";
  ::chmod(locked.c_str(), 0);
  auto failed = CopyTree(from.string(), (tmp.path() / "again").string());
  ::chmod(locked.c_str(), 0600);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::HasSubstr("open " + locked.string() + ": "));
}

// One engine version in a data root of its own, its "server" a file whose content stands
// for the build.
class Templates : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = box_.EnginesRoot() / "postgresql-16.4";
    fs::create_directories(engine_ / "bin");
    testing::WriteFile(engine_ / "bin" / "postgres", "build A");
    key_ = {domain::kPostgreSQL, "16.4", "postgres-trust", (engine_ / "bin" / "postgres").string(),
            engine_.string()};
  }

  // A stand-in initialisation: two files, one in a subfolder.
  base::Status build(const std::string& dir) {
    ++builds_;
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    if (fail_) return base::Fail("initdb failed: exit status 1\nboom");
    testing::WriteFile(fs::path(dir) / "PG_VERSION", "16\n");
    testing::WriteFile(fs::path(dir) / "global" / "pg_control", std::string(8192, 'c'));
    return base::Ok();
  }

  base::Status create(const std::string& name) {
    return InitializeFromTemplate(key_, (box_.root() / name).string(), 0700,
                                  [this](const std::string& dir) { return build(dir); });
  }

  // Whether `name` holds a whole data folder of mode 0700.
  void expectWhole(const std::string& name) {
    const fs::path dir = box_.root() / name;
    EXPECT_EQ(modeOf(dir), 0700u) << name;
    EXPECT_EQ(base::ReadFile(dir / "PG_VERSION").value_or(""), "16\n") << name;
    EXPECT_EQ(base::ReadFile(dir / "global" / "pg_control").value_or("").size(), 8192u) << name;
  }

  fs::path templateData() const { return fs::path(TemplateDir(key_)) / "data"; }

  // What the templates folder holds besides the template itself.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(engine_ / ".templates"))
      if (e.path() != fs::path(TemplateDir(key_))) names.push_back(e.path().filename());
    return names;
  }

  EngineSandbox box_;
  fs::path engine_;
  TemplateKey key_;
  std::atomic<int> builds_ = 0;
  std::chrono::milliseconds delay_{0};
  bool fail_ = false;
};

TEST_F(Templates, BuiltOnceInTheEngineFolderThenCopied) {
  ASSERT_TRUE(create("a"));
  ASSERT_TRUE(create("b"));
  EXPECT_EQ(builds_, 1);
  expectWhole("a");
  expectWhole("b");
  EXPECT_EQ(TemplateDir(key_), (engine_ / ".templates" / "postgres-trust").string());
  // An installed engine's templates stay out of the installation and of any engine folder.
  TemplateKey system = key_;
  system.version = "system-16.6";
  EXPECT_EQ(
      TemplateDir(system),
      (box_.EnginesRoot() / ".templates" / "postgresql-system-16.6" / "postgres-trust").string());
  EXPECT_THAT(base::ReadFile(fs::path(TemplateDir(key_)) / "complete").value_or(""),
              ::testing::StartsWith("server-sha256 " + *base::FileSHA256(key_.serverExe) + "\n"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Templates, ABrokenOrForeignTemplateIsBuiltAgainNeverUsed) {
  const std::string mark = TemplateDir(key_) + "/complete";
  const struct {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"completion mark missing", [&] { fs::remove(mark); }},
      {"a file removed", [&] { fs::remove(templateData() / "global" / "pg_control"); }},
      {"a file truncated", [&] { fs::resize_file(templateData() / "global" / "pg_control", 10); }},
      {"another build's digest",
       [&] {
         auto text = *base::ReadFile(mark);
         text.replace(14, 64, std::string(64, '0'));
         testing::WriteFile(mark, text);
       }},
      {"the server replaced", [&] { testing::WriteFile(key_.serverExe, "build B, a newer one"); }},
  };
  ASSERT_TRUE(create("first"));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    const int before = builds_;
    const std::string name = "after-" + std::to_string(n++);
    ASSERT_TRUE(create(name));
    EXPECT_EQ(builds_, before + 1);
    expectWhole(name);
    // The new one is good: the next creation copies it.
    ASSERT_TRUE(create(name + "-again"));
    EXPECT_EQ(builds_, before + 1);
    expectWhole(name + "-again");
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(Templates, TwoCreationsAtOnceNeverShareABuildFolder) {
  delay_ = std::chrono::milliseconds(300);
  base::Status a, b;
  std::thread other([&] { b = create("b"); });
  a = create("a");
  other.join();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  expectWhole("a");
  expectWhole("b");
  EXPECT_TRUE(leftovers().empty());
  const int built = builds_;
  ASSERT_TRUE(create("c"));
  EXPECT_EQ(builds_, built) << "one template stayed, and serves";
}

TEST_F(Templates, FailuresAndLeftovers) {
  // A build cut short by a process that is gone is cleared away; a failed build leaves
  // neither a data folder nor a template.
  const fs::path abandoned = engine_ / ".templates" / ".build-2147483646-x";
  fs::create_directories(abandoned / "data");
  fail_ = true;
  auto made = create("a");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "initdb failed: exit status 1\nboom");
  EXPECT_FALSE(fs::exists(box_.root() / "a"));
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::is_empty(engine_ / ".templates"));

  // A version text that names no folder keeps no template: the tools run in place.
  fail_ = false;
  key_.version = "../16.4";
  ASSERT_TRUE(create("b"));
  ASSERT_TRUE(create("c"));
  EXPECT_EQ(builds_, 3);
  expectWhole("c");
}

}  // namespace
}  // namespace kelvarion::engines
