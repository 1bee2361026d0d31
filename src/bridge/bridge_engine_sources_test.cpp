// Engines that cannot be added, refused through the bridge with the reason the page shows:
// no build for this system, and (run as root) the engines that refuse root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "bridge/bridge_test_support.h"
#include "manager/manager.h"
#include "support/test_support.h"

namespace kelvarion::bridge {
namespace {

using domain::Json;

// Points the data and system directories into a temporary folder, then lets each test build the
// bridge over a manager whose dependencies it adjusts.
class BridgeEngineSources : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KELVARION_DATA_DIR", (tmp_ / "data").string());
    env_.Set("KELVARION_SYSTEM_ROOT", (tmp_ / "system").string());
  }
  // The real parts, except that nothing is fetched from the network.
  void start(bool root, const char* manifestDoc = nullptr) {
    // The harness calls this factory with its event sink. The manager gets DefaultDeps with
    // runsAsRoot overridden.
    b_.Start([root, manifestDoc](std::shared_ptr<manager::EventSink> sink) {
      manager::Deps deps = manager::DefaultDeps();
      deps.runsAsRoot = root;
      deps.fetchManifest = nullptr;
      // When a document is given, every manifest fetch returns it parsed; value() assumes that it
      // parses.
      if (manifestDoc != nullptr) {
        deps.fetchManifest =
            [manifestDoc](const std::string&) -> base::Result<manifest::ManifestPtr> {
          return std::make_shared<const manifest::Manifest>(manifest::Parse(manifestDoc).value());
        };
      }
      return manager::Manager::New(std::move(sink), deps);
    });
  }

  // Members are destroyed in reverse order, so b_ goes first, while the folder and the variables
  // still exist.
  kelvarion::testing::TempDir tmp_;
  kelvarion::testing::EnvGuard env_;
  testing::BridgeHarness b_;
};

TEST_F(BridgeEngineSources, AnEngineWithoutABuildIsRefused) {
  start(
      false,
      R"({"engines": {"redis": {"versions": [{"version": "7.0.15", "platforms": {"linux-amd64": {},
                   "linux-arm64": {}}}]}}})");
  // Polls for up to 10 s (400 × 25 ms) until mysql has no versions. That is the sign that the
  // manager uses the given manifest, which lists only redis.
  for (int i = 0; i < 400 && !b_.callOK("AvailableVersions", R"(["mysql"])")["result"].empty();
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(b_.callOK("AvailableVersions", R"(["mysql"])").dump(), R"({"result":[]})");
  const Json availability = b_.callOK("EngineAvailability", "[]")["result"];
  EXPECT_EQ(availability["mysql"],
            "No MySQL build for this system: install MySQL server with your package manager, or "
            "set a mirror");
  // An empty reason means the engine can be added.
  EXPECT_EQ(availability["redis"], "");
  const std::string refusal =
      std::string(R"({"error":"no mysql version available for )") + manifest::PlatformKey() + "\"}";
  // Neither "latest" nor an explicit version gets past the missing build, and the error names this
  // platform's key.
  EXPECT_EQ(b_.callOK("CreateInstance",
                      R"([{"name": "", "engine": "mysql", "version": "latest", "port": 0}])")
                .dump(),
            refusal);
  EXPECT_EQ(b_.callOK("CreateInstance", R"([{"engine": "mysql", "version": "8.4.2"}])").dump(),
            refusal);
  // A null result shows that none of the refused requests left an instance behind.
  EXPECT_EQ(b_.callOK("ListInstances", "[]").dump(), R"({"result":null})");
}

// scripts/test runs the suite as an ordinary user; run this binary as root to see it work.
TEST_F(BridgeEngineSources, AsRootTheEnginesThatRefuseRootAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Uses the default root detection instead of forcing it, and gives no manifest document.
  start(manager::DefaultDeps().runsAsRoot);
  const std::pair<const char*, const char*> refusing[] = {
      {"postgresql", "PostgreSQL"}, {"mariadb", "MariaDB"}, {"mysql", "MySQL"}};
  for (const auto& [engine, label] : refusing) {
    const std::string reason = std::string(label) +
                               " does not run as root: start Kelvarion as an ordinary user, or "
                               "give its servers one with --as USER (or KELVARION_RUN_AS)";
    EXPECT_EQ(b_.callOK("EngineAvailability", "[]")["result"][engine], reason);
    // Creating with only the engine named is refused with the same reason, as {"error": reason}.
    EXPECT_EQ(
        b_.callOK("CreateInstance", std::string(R"([{"engine": ")") + engine + R"("}])").dump(),
        Json({{"error", reason}}).dump());
  }
  // Redis is not among the engines that refuse root.
  EXPECT_EQ(b_.callOK("EngineAvailability", "[]")["result"]["redis"], "");
  EXPECT_EQ(b_.callOK("ListInstances", "[]").dump(), R"({"result":null})");
}

}  // namespace
}  // namespace kelvarion::bridge
