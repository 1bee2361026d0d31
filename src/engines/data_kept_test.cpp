// A data folder that holds data is never emptied by Initialize or Start, whatever marker
// inside it is missing: only the side folder "<data>.init" marks an initialisation cut
// short. MySQL runs on the stand-in tools (no build of it can be had here); the others need
// no engine at all to show it, as the removal came before any engine program was looked up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "base/files.h"
#include "engines/engine_of_test_support.h"
#include "engines/mariadb/mariadb.h"
#include "engines/mysql/mysql.h"
#include "engines/postgres/postgres.h"
#include "engines/redis/redis.h"
#include "process/process.h"
#include "support/engine_mirror.h"
#include "support/test_support.h"

namespace kelvarion::engines {
namespace {

using testing::EngineOf;

namespace fs = std::filesystem;

TEST(DataKept, AFolderWithDataAndAMarkerMissingIsNeverEmptied) {
  const postgres::Adapter pg;
  const mysql::Adapter my;
  const mariadb::Adapter maria;
  const redis::Adapter rd;
  const struct {
    const char* name;
    const engineRunner& adapter;
    const char* version;
    std::vector<const char*> files;  // in the data folder; the engine's markers left out
  } cases[] = {
      {"postgresql without PG_VERSION", pg, "16.4", {"base/1/1259", "global/pg_control"}},
      {"mysql without its system folder", my, "8.4.2", {"ibdata1", "shop/orders.ibd"}},
      {"mariadb without mariadb_upgrade_info", maria, "11.4.2", {"mysql/user.MAI", "shop/t.ibd"}},
      {"mariadb without its system folder", maria, "11.4.2", {"ibdata1", "shop/t.ibd"}},
      {"redis without redis.conf", rd, "7.0.15", {"dump.rdb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EngineSandbox box;
    const domain::Instance in = box.NewInstance(EngineOf(c.adapter), c.version);
    if (EngineOf(c.adapter) == domain::kMySQL) {
      const fs::path bin = box.EnginesRoot() / (std::string("mysql-") + c.version) / "bin";
      fs::create_directories(bin);
      for (const char* tool : {"mysqld", "mysqladmin"}) fs::copy_file(FAKE_MYSQL_TOOL, bin / tool);
    }
    for (const char* file : c.files)
      testing::WriteFile(fs::path(in.DataDir) / file, std::string("precious ") + file);

    (void)c.adapter.Initialize(in);
    auto started = c.adapter.Start(in);
    if (started) {
      domain::Instance running = in;
      running.PID = started->PID;
      EXPECT_TRUE(c.adapter.Stop(running));
      if (process::Alive(started->PID)) ::kill(started->PID, SIGKILL);
    }

    for (const char* file : c.files) {
      EXPECT_EQ(base::ReadFile((fs::path(in.DataDir) / file).string()).value_or("<gone>"),
                std::string("precious ") + file);
    }
  }
}

}  // namespace
}  // namespace kelvarion::engines
