// Snapshots of real PostgreSQL, MariaDB and Redis servers: a migration gone wrong undone by a
// restore, clones, a snapshot taken under continuous writes that restores to a server that
// passes the engine's own check, and export and import of an archive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "manager/engines_test_support.h"
#include "manager/snapshot_archive.h"
#include "manager/snapshot_files.h"
#include "paths/paths.h"

namespace kelvarion::manager {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ManagerEngines;

// Adds three helpers to the engines fixture: make creates and settles an instance, run sends one
// statement through the engine's own client, and scriptFor gives each engine the same four-step
// round trip so one test body serves all three.
class SnapshotEngines : public ManagerEngines {
 protected:
  // A stopped instance of the engine's first mirror version on a port of its own.
  domain::Instance make(const std::string& engine, const std::string& name) {
    auto created = m_->CreateInstance({name, engine, "", kelvarion::testing::FreePort()});
    EXPECT_TRUE(created) << created.error().message();
    // An empty Instance has no "stopped" status, so the caller's ASSERT_EQ on Status stops that
    // engine's case after the failure is recorded.
    if (!created) return {};
    return settle(created->ID);
  }

  // One statement (a Redis command's words) against the instance; the client's output.
  std::string run(const domain::Instance& in, const std::string& statement) {
    const std::string port = std::to_string(in.Port);
    if (in.Engine == domain::kPostgreSQL) {
      return client(in, "psql",
                    {"-h", "127.0.0.1", "-p", port, "-U", "postgres", "-XAtqc", statement});
    }
    if (in.Engine == domain::kMariaDB) {
      return client(in, "mariadb",
                    {"--no-defaults", "--protocol=tcp", "-h", "127.0.0.1", "-P", port, "-u", "root",
                     "-N", "-B", "-e", statement});
    }
    // Redis takes no statement string, so each space-separated word becomes its own argument:
    // "MGET v1 v2" becomes {"-p", port, "MGET", "v1", "v2"}.
    std::vector<std::string> args{"-p", port};
    for (size_t at = 0; at < statement.size();) {
      // find returns npos after the last space, and min clamps it to the size, so the last word
      // runs to the end; at then passes the size and ends the loop.
      const size_t end = std::min(statement.find(' ', at), statement.size());
      args.push_back(statement.substr(at, end - at));
      at = end + 1;
    }
    return client(in, "redis-cli", args);
  }

  // The engine's statements of the round trip: a table with one row, a second row and a
  // destructive migration, and the query that shows what is there.
  struct Script {
    std::string setup, later, migration, rows;
  };
  static Script scriptFor(const std::string& engine) {
    if (engine == domain::kPostgreSQL) {
      // coalesce makes an empty table print an empty line rather than a null.
      return {"CREATE TABLE t (v int PRIMARY KEY); INSERT INTO t VALUES (1)",
              "INSERT INTO t VALUES (2)", "DROP TABLE t",
              "SELECT coalesce(string_agg(v::text, ',' ORDER BY v), '') FROM t"};
    }
    if (engine == domain::kMariaDB) {
      return {
          "CREATE DATABASE shop; CREATE TABLE shop.t (v int PRIMARY KEY) ENGINE=InnoDB; "
          "INSERT INTO shop.t VALUES (1)",
          "INSERT INTO shop.t VALUES (2)", "DROP DATABASE shop",
          "SELECT group_concat(v ORDER BY v) FROM shop.t"};
    }
    // FLUSHALL plays the destructive migration; MGET prints both keys, with v2 absent before the
    // second SET, so its output differs before and after.
    return {"SET v1 1", "SET v2 2", "FLUSHALL", "MGET v1 v2"};
  }
};

TEST_F(SnapshotEngines, ARestoreUndoesAMigrationAndAClonePicksTheSnapshot) {
  for (const char* engine : {"postgresql", "mariadb", "redis"}) {
    SCOPED_TRACE(engine);
    const Script sql = scriptFor(engine);
    const domain::Instance in = make(engine, std::string("shop ") + engine);
    ASSERT_EQ(in.Status, "stopped") << in.LastError;
    ASSERT_TRUE(m_->StartInstance(in.ID)) << m_->GetLogs(in.ID, 30).value_or("");
    (void)run(in, sql.setup);
    const std::string before = run(in, sql.rows);
    // Checked before the snapshot so a later mismatch is known to come from the restore, not from
    // a setup that failed silently.
    ASSERT_THAT(before, HasSubstr("1"));

    auto snap = m_->SaveSnapshot(in.ID, "before migration");
    ASSERT_TRUE(snap) << snap.error().message();
    EXPECT_GT(snap->SizeBytes, 0);
    // The save may stop and start a server without online checkpoints; either way it must be
    // running again when SaveSnapshot returns.
    EXPECT_EQ(m_->GetInstance(in.ID)->Status, "running");
    (void)run(in, sql.later);
    const std::string after = run(in, sql.rows);
    // Proves the later row is visible; without it, the comparison after the restore could not show
    // that rows written after the snapshot are gone.
    ASSERT_NE(after, before);
    (void)run(in, sql.migration);

    ASSERT_TRUE(m_->RestoreSnapshot(in.ID, snap->ID)) << m_->GetLogs(in.ID, 30).value_or("");
    EXPECT_EQ(m_->GetInstance(in.ID)->Status, "running");
    EXPECT_EQ(run(in, sql.rows), before) << "the rows before the snapshot, and none after";

    // An empty name with a snapshot id clones from the snapshot, not from the current data.
    auto made = m_->CloneInstance(in.ID, "", snap->ID);
    ASSERT_TRUE(made) << made.error().message();
    const domain::Instance clone = settle(made->ID);
    ASSERT_EQ(clone.Status, "stopped") << clone.LastError;
    ASSERT_TRUE(m_->StartInstance(clone.ID)) << m_->GetLogs(clone.ID, 30).value_or("");
    EXPECT_EQ(run(clone, sql.rows), before);

    ASSERT_TRUE(m_->DeleteInstance(in.ID));
    // DeleteInstance also removes the instance's snapshots folder, not only its rows.
    EXPECT_FALSE(fs::exists(paths::SnapshotsPath(in.ID)));
    ASSERT_TRUE(m_->DeleteInstance(clone.ID));
  }
}

TEST_F(SnapshotEngines, ASnapshotUnderContinuousWritesRestoresToACleanServer) {
  const struct {
    const char* engine;
    const char* setup;
    const char* write;
    const char* check;
    // The PostgreSQL check prints an empty line for bt_index_check, 0 corrupt tuples from
    // verify_heapam, then t for a non-empty table; the quiet psql flags keep CREATE EXTENSION
    // silent.
    const char* healthy;  // what the check prints when all is well
  } cases[] = {
      {"postgresql", "CREATE TABLE t (id serial PRIMARY KEY, v text)",
       "INSERT INTO t (v) SELECT md5(g::text) FROM generate_series(1, 200) g",
       "CREATE EXTENSION IF NOT EXISTS amcheck; SELECT bt_index_check('t_pkey', true); "
       "SELECT count(*) FROM verify_heapam('t'); SELECT count(*) > 0 FROM t",
       "\n0\nt\n"},
      {"mariadb",
       "CREATE DATABASE w; CREATE TABLE w.t (id int AUTO_INCREMENT PRIMARY KEY, v text) "
       "ENGINE=InnoDB",
       "INSERT INTO w.t (v) VALUES (md5(rand())), (md5(rand())), (md5(rand())), (md5(rand()))",
       "CHECK TABLE w.t EXTENDED", "w.t\tcheck\tstatus\tOK\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    const domain::Instance in = make(c.engine, std::string("busy ") + c.engine);
    ASSERT_TRUE(m_->StartInstance(in.ID)) << m_->GetLogs(in.ID, 30).value_or("");
    (void)run(in, c.setup);

    // A client writes without pause, through the stop and start of the snapshot.
    std::atomic<bool> writing{true};
    std::atomic<int> batches{0};
    std::thread writer([&] {
      while (writing) {
        // Only a write with no output counts, since an error printed while the server is stopped
        // for the copy would make the output non-empty.
        if (run(in, c.write).empty()) ++batches;  // the clients print nothing when they succeed
      }
    });
    // Polls every 20 ms for up to 30 seconds and returns whether the batch count was reached, so a
    // writer that stalls fails the test instead of hanging it.
    const auto waitFor = [&](int count) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (batches < count && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return batches >= count;
    };
    // Three batches before the save make sure the snapshot is taken under writes, not before they
    // begin.
    const bool wrote = waitFor(3);
    auto snap = m_->SaveSnapshot(in.ID, "busy");
    // batches + 3 is read once, when the save has returned, so three more batches prove writes go
    // on after the server starts again.
    const bool wroteOn = waitFor(batches + 3);
    writing = false;
    writer.join();
    // On failure, one more write's output shows the client's error.
    ASSERT_TRUE(wrote && wroteOn) << run(in, c.write);
    ASSERT_TRUE(snap) << snap.error().message();

    ASSERT_TRUE(m_->RestoreSnapshot(in.ID, snap->ID)) << m_->GetLogs(in.ID, 50).value_or("");
    EXPECT_EQ(m_->GetInstance(in.ID)->Status, "running");
    // The engine's own check on the restored data, not a row count, is what shows the copy was
    // consistent.
    EXPECT_THAT(run(in, c.check), HasSubstr(c.healthy));
    ASSERT_TRUE(m_->DeleteInstance(in.ID));
  }
}

TEST_F(SnapshotEngines, AnExportedSnapshotBecomesANewInstanceElsewhere) {
  const Script sql = scriptFor("postgresql");
  const domain::Instance in = make("postgresql", "exported");
  ASSERT_TRUE(m_->StartInstance(in.ID));
  (void)run(in, sql.setup);
  auto snap = m_->SaveSnapshot(in.ID, "seed data");
  ASSERT_TRUE(snap) << snap.error().message();
  const std::string file = (box_.root() / "seed.tar.gz").string();
  ASSERT_TRUE(m_->ExportSnapshot(in.ID, snap->ID, file));
  // A second export to the same path is refused, not overwritten.
  EXPECT_EQ(m_->ExportSnapshot(in.ID, snap->ID, file).error().message(),
            "\"" + file + "\" exists already; give the name of a new file");

  auto imported = m_->ImportSnapshot(file, {"imported", "", "", 0, {}});
  ASSERT_TRUE(imported) << imported.error().message();
  const domain::Instance copy = settle(imported->ID);
  ASSERT_EQ(copy.Status, "stopped") << copy.LastError;
  EXPECT_EQ(copy.Version, in.Version);
  ASSERT_TRUE(m_->StartInstance(copy.ID)) << m_->GetLogs(copy.ID, 30).value_or("");
  // Only setup ran before the snapshot, so the import holds the single row 1.
  EXPECT_EQ(run(copy, sql.rows), "1\n");

  // Refused before anything is made: another engine, a version this machine cannot run,
  // a file that is no snapshot archive.
  const std::string held = "\"" + file + "\" holds PostgreSQL " + in.Version + " data";
  EXPECT_EQ(m_->ImportSnapshot(file, {"x", "redis", "", 0, {}}).error().message(),
            held + ", not Redis data");
  const std::string future = (box_.root() / "future.tar.gz").string();
  const std::string snapData = snapfiles::DataOf(*snapfiles::SnapshotDir(in.ID, snap->ID));
  // Re-packs the snapshot's data under version 99.0, which the mirror does not offer, to reach the
  // version refusal.
  ASSERT_TRUE(archive::Write(snapData, {"postgresql", "99.0", "", base::Time::Now(), 0, 0, 0700},
                             future, nullptr));
  EXPECT_THAT(m_->ImportSnapshot(future, {"x", "", "", 0, {}}).error().message(),
              HasSubstr("holds PostgreSQL 99.0 data, and this machine cannot run PostgreSQL 99.0 "
                        "(it offers "));
  // An engine download from the mirror is a real archive but not a snapshot archive.
  const std::string engineArchive =
      mirror_.ArchivePath("redis", mirror_.Versions("redis").front()).value().string();
  EXPECT_THAT(m_->ImportSnapshot(engineArchive, {"x", "", "", 0, {}}).error().message(),
              HasSubstr("is not a snapshot archive"));
  // Two instances, the exported one and its import; none of the refused imports left an instance
  // behind.
  EXPECT_EQ(m_->ListInstances()->size(), 2u);
}

}  // namespace
}  // namespace kelvarion::manager
