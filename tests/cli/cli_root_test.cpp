// Kelvarion as root, as in a container or a CI image: PostgreSQL refuses root, the refusal
// names --as, and `run` and `up` with --as USER (or KELVARION_RUN_AS) run the servers as
// USER while `run`'s command stays root's. Runs only as root (ctest label `root`).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "cli/cli_harness.h"
#include "process/process.h"
#include "support/engine_mirror.h"

namespace kelvarion::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kUser = "kelvarion-cli-run";

// The owner of the PostgreSQL server of the run (or of the data root) named in its
// postmaster.pid, as `stat` sees its /proc entry.
constexpr const char* kServerOwner =
    "stat -c %U /proc/$(head -n1 \"$(readlink -f "
    "\"$KELVARION_DATA_DIR\"/runs/*/instances)\"/*/data/postmaster.pid)";

class AsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    KELVARION_NEED_ENGINE_MIRROR(mirror_);
    if (::getpwnam(kUser) == nullptr) {
      ASSERT_TRUE(process::Run(
          {"/usr/sbin/useradd",
           {"--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin", kUser},
           process::Environ(),
           ""}));
    }
    h_ = std::make_unique<CliHarness>("file://" + mirror_.ManifestPath().string());
    // The user reaches and owns the data root; the rest of the temporary folder stays root's.
    for (fs::path p = h_->root().parent_path(); p != "/"; p = p.parent_path())
      fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
    fs::create_directories(h_->root());
    ASSERT_TRUE(process::Run({"/bin/chown",
                              {"-R", std::string(kUser) + ":", h_->root().string()},
                              process::Environ(),
                              ""}));
    postgres_ = "postgresql@" + mirror_.Versions("postgresql").front();
  }

  EngineMirror mirror_;
  std::unique_ptr<CliHarness> h_;
  std::string postgres_;
};

TEST_F(AsRoot, TheRefusalNamesTheOption) {
  const Ran r = h_->Run({"new", postgres_});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("PostgreSQL does not run as root"));
  EXPECT_THAT(r.err, HasSubstr("--as USER"));
}

TEST_F(AsRoot, RunStartsTheServersAsTheUserAndTheCommandAsRoot) {
  const std::string script = std::string("id -u; ") + kServerOwner + "; psql -XAtc 'select 1'";
  const struct {
    const char* how;
    std::vector<std::string> prefix;  // before the program
    std::vector<std::string> as;      // after "run"
  } cases[] = {
      {"--as", {}, {"--as", kUser}},
      {"KELVARION_RUN_AS", {"/usr/bin/env", std::string("KELVARION_RUN_AS=") + kUser}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), c.as.begin(), c.as.end());
    args.insert(args.end(), {postgres_, "--", "/bin/sh", "-c", script});
    const Ran r = h_->Run(args, c.prefix);
    EXPECT_EQ(r.code, 0) << c.how << "\n" << r.err;
    EXPECT_EQ(r.out, std::string("0\n") + kUser + "\n1\n") << c.how << "\n" << r.err;
  }
  EXPECT_TRUE(fs::is_empty(h_->root() / "runs") ||
              (fs::exists(h_->root() / "runs" / "ports.lock") &&
               std::distance(fs::directory_iterator(h_->root() / "runs"), {}) == 1));
}

TEST_F(AsRoot, UpAndDownActAsTheUser) {
  const fs::path project = h_->root().parent_path() / "project";
  fs::create_directories(project);
  fs::permissions(project, fs::perms::others_all, fs::perm_options::add);
  // A port of its own: the suggested one is what a run in a test beside this one takes.
  WriteFile(project / "kelvarion.json",
            R"({"instances": [{"name": "app-db", "engine": "postgresql", "version": ")" +
                mirror_.Versions("postgresql").front() + R"(", "port": )" +
                std::to_string(FreePort()) + "}]}");
  const std::string file = (project / "kelvarion.json").string();
  Ran r = h_->Run({"up", file, "--as", kUser});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("DATABASE_URL"));
  const std::string pidFile = (h_->root() / "instances").string() + "/*/data/postmaster.pid";
  r = h_->Bash("stat -c %U /proc/$(head -n1 " + pidFile + ")");
  EXPECT_EQ(r.out, std::string(kUser) + "\n") << r.err;
  r = h_->Run({"down", file}, {"/usr/bin/env", std::string("KELVARION_RUN_AS=") + kUser});
  EXPECT_EQ(r.code, 0) << r.err;
  r = h_->Run({"ls", "--json"}, {"/usr/bin/env", std::string("KELVARION_RUN_AS=") + kUser});
  EXPECT_THAT(r.out, HasSubstr("\"status\": \"stopped\"")) << r.err;
}

}  // namespace
}  // namespace kelvarion::testing
