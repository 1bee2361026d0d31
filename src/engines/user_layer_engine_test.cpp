// The user's layer of the configuration against real engines from the engine mirror: a
// setting made by editing the user's file, or by the engine's own way of keeping settings,
// survives the next start (which writes the managed file anew); a managed key set by the
// user is reported and has no effect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/files.h"
#include "engines/env.h"
#include "engines/mariadb/mariadb.h"
#include "engines/postgres/postgres.h"
#include "engines/redis/redis.h"
#include "process/process.h"
#include "support/engine_mirror.h"

namespace kelvarion::engines {
namespace {

namespace fs = std::filesystem;
using testing::EngineMirror;
using testing::EngineSandbox;
using ::testing::HasSubstr;
using testing::ServerGuard;

// Runs a client of the engine folder; its output, or the failure.
std::string client(const fs::path& engine, const std::string& tool, std::vector<std::string> args,
                   const std::string& passwordVar, const domain::Instance& in) {
  const std::string bin = (engine / "bin").string();
  process::Command cmd = Command(bin, bin + "/" + tool, std::move(args));
  cmd.Env.push_back(passwordVar + "=" + in.Password);
  process::Output out = process::RunCapture(cmd);
  return out.Status ? out.Text : "failed: " + out.Status.error().message() + ": " + out.Text;
}

std::string psql(const fs::path& engine, const domain::Instance& in, const std::string& sql) {
  return client(engine, "psql",
                {"-h", "127.0.0.1", "-p", std::to_string(in.Port), "-U", "postgres", "-d",
                 "postgres", "-Atc", sql},
                "PGPASSWORD", in);
}

std::string redisCli(const fs::path& engine, const domain::Instance& in,
                     std::vector<std::string> args) {
  args.insert(args.begin(), {"-p", std::to_string(in.Port)});
  return client(engine, "redis-cli", std::move(args), "REDISCLI_AUTH", in);
}

std::string mariadbQuery(const fs::path& engine, const domain::Instance& in,
                         const std::string& sql) {
  return client(engine, "mariadb",
                {"--no-defaults", "--protocol=tcp", "-h", "127.0.0.1", "-P",
                 std::to_string(in.Port), "-u", "root", "-N", "-B", "-e", sql},
                "MYSQL_PWD", in);
}

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

struct LayerCase {
  std::string engine;
  std::unique_ptr<engineRunner> adapter;
  std::string userFile;  // in ConfigDir
  // What the user writes into the file: a setting, and a managed key (the port).
  std::string fileSetting;
  std::string managedPort;
  // Sets a second setting with the engine's own persistence while it runs ("" for none).
  std::function<std::string(const fs::path&, const domain::Instance&)> enginePersist;
  // The two settings' values and the port the server listens on, as one text.
  std::function<std::string(const fs::path&, const domain::Instance&)> read;
  std::string want;  // what `read` answers once both settings hold
};

std::vector<LayerCase> layerCases() {
  std::vector<LayerCase> cases;
  cases.push_back({domain::kPostgreSQL, std::make_unique<postgres::Adapter>(),
                   "postgresql.user.conf", "work_mem = '7MB'\n", "port = 1\n",
                   [](const fs::path& e, const domain::Instance& in) {
                     // A managed key through ALTER SYSTEM is as powerless as in the file.
                     std::string out = psql(e, in, "ALTER SYSTEM SET max_connections = 42");
                     return out + psql(e, in, "ALTER SYSTEM SET port = 2");
                   },
                   [](const fs::path& e, const domain::Instance& in) {
                     return psql(e, in,
                                 "SELECT current_setting('work_mem') || ' ' || "
                                 "current_setting('max_connections') || ' ' || "
                                 "current_setting('port')");
                   },
                   "7MB 42 "});
  cases.push_back({domain::kRedis, std::make_unique<redis::Adapter>(), "redis.user.conf",
                   "maxmemory-policy allkeys-lru\n", "port 1\n",
                   [](const fs::path& e, const domain::Instance& in) {
                     std::string out = redisCli(e, in, {"CONFIG", "SET", "maxmemory", "100mb"});
                     return out + redisCli(e, in, {"CONFIG", "REWRITE"});
                   },
                   [](const fs::path& e, const domain::Instance& in) {
                     std::string out;
                     for (const char* key : {"maxmemory-policy", "maxmemory", "port"}) {
                       const std::string got = redisCli(e, in, {"CONFIG", "GET", key});
                       out += got.substr(got.find('\n') + 1);
                     }
                     return out;
                   },
                   "allkeys-lru\n104857600\n"});
  cases.push_back({domain::kMariaDB, std::make_unique<mariadb::Adapter>(), "my.user.cnf",
                   "max_connections = 77\n", "port = 1\n", nullptr,
                   [](const fs::path& e, const domain::Instance& in) {
                     return mariadbQuery(e, in, "select @@max_connections, @@port");
                   },
                   "77\t"});
  return cases;
}

TEST(UserLayer, SettingsSurviveTheNextStartAndManagedKeysStayManaged) {
  EngineMirror mirror;
  KELVARION_NEED_ENGINE_MIRROR(mirror);
  for (LayerCase& c : layerCases()) {
    SCOPED_TRACE(c.engine);
    EngineSandbox box;
    const auto versions = mirror.Versions(c.engine);
    ASSERT_FALSE(versions.empty());
    auto engine = mirror.Unpack(c.engine, versions.front(), box.EnginesRoot());
    ASSERT_TRUE(engine) << engine.error().message();
    const domain::Instance in = box.NewInstance(c.engine, versions.front());
    ASSERT_TRUE(c.adapter->Initialize(in));
    const std::string userFile = in.ConfigDir + "/" + c.userFile;
    std::string persisted;
    {
      ServerGuard server(*c.adapter, in);
      ASSERT_TRUE(server.StartAndWait(60));
      // Made once, with the starting values.
      EXPECT_TRUE(fs::exists(userFile));
      if (c.enginePersist) persisted = c.enginePersist(*engine, in);
      EXPECT_THAT(persisted, ::testing::Not(HasSubstr("failed")));
      ASSERT_TRUE(c.adapter->Stop(server.instance()));
    }
    append(userFile, c.fileSetting + c.managedPort);
    {
      // The managed file is written anew; the user's stays as the user left it.
      ServerGuard server(*c.adapter, in);
      ASSERT_TRUE(server.StartAndWait(60)) << base::ReadFile(userFile).value_or("") << persisted;
      EXPECT_EQ(c.read(*engine, in), c.want + std::to_string(in.Port) + "\n")
          << base::ReadFile(userFile).value_or("") << persisted;
      EXPECT_THAT(base::ReadFile(userFile).value_or(""), HasSubstr(c.fileSetting));
      EXPECT_THAT(base::ReadFile(in.LogDir + "/kelvarion.log").value_or(""),
                  HasSubstr(c.userFile + " sets port, which Kelvarion manages"));
      ASSERT_TRUE(c.adapter->Stop(server.instance()));
    }
  }
}

}  // namespace
}  // namespace kelvarion::engines
