/*
 * Tests the store through its public methods against a real SQLite file in a fresh temporary
 * directory for each test. A second, separate connection (rawExec, rawQuery) reads the file
 * directly or forges states in it: older schemas, stranded rebuild tables, values the store cannot
 * decode and loose file modes. The helpers build instances and legacy CREATE and INSERT text that
 * the tests chain into one script. Other tests cover crash durability by forking and killing a
 * child process, sharing one store across threads, and the behaviour of a closed store.
 */
#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/test_support.h"

namespace kelvarion::store {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// Runs SQL on the database file directly, as another program (or an older release) would.
void rawExec(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // An ASSERT in a void helper returns from the helper only; the calling test goes on.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The message is copied before sqlite3_free releases it, so it is still there for the failure
  // report.
  const std::string message = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// Returns every row as its values joined by "|" and ended by ";", for example "1;2;" for two
// one-column rows; errors are ignored and give "".
std::string rawQuery(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  std::string out;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* o, int n, char** vals, char**) {
        auto* s = static_cast<std::string*>(o);
        for (int i = 0; i < n; ++i)
          *s += (vals[i] ? vals[i] : "NULL") + std::string(i + 1 < n ? "|" : ";");
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

domain::Instance makeInstance(const std::string& id, const std::string& name,
                              const std::string& created) {
  domain::Instance in;
  in.ID = id;
  in.Name = name;
  in.Engine = domain::kPostgreSQL;
  in.Version = "16.4";
  in.Port = 5432;
  in.Status = domain::kStatusStopped;
  in.DataDir = "/root/instances/" + id + "/data";
  in.ConfigDir = "/root/instances/" + id + "/config";
  in.LogDir = "/root/instances/" + id + "/logs";
  in.RunDir = "/root/instances/" + id + "/run";
  // value() throws if the text does not parse, so only valid times may be passed.
  in.CreatedAt = base::ParseRFC3339(created).value();
  return in;
}

// Reports a failed open through EXPECT and returns nullptr, so callers check for nullptr before
// using the store.
std::unique_ptr<Store> open(const TempDir& dir) {
  auto st = Store::Open(dir.path().string());
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  return st ? std::move(*st) : nullptr;
}

std::vector<std::string> ids(const std::vector<domain::Instance>& list) {
  std::vector<std::string> out;
  for (const auto& in : list) out.push_back(in.ID);
  return out;
}

// The UNIQUE on name is what makes migrate rebuild the table.
const char* kLegacyUniqueSchema =
    "CREATE TABLE instances (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, engine TEXT NOT NULL, "
    "version TEXT NOT NULL, port INTEGER NOT NULL, status TEXT NOT NULL DEFAULT 'stopped', "
    "data_dir "
    "TEXT NOT NULL, config_dir TEXT NOT NULL, log_dir TEXT NOT NULL, run_dir TEXT NOT NULL, pid "
    "INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);";
// The same columns without UNIQUE; replace(13, 13, "instances") turns it into an instances table,
// since "CREATE TABLE " is 13 characters and "instances_new" the next 13.
const char* kPlainNewSchema =
    "CREATE TABLE instances_new (id TEXT PRIMARY KEY, name TEXT NOT NULL, engine TEXT NOT NULL, "
    "version TEXT NOT NULL, port INTEGER NOT NULL, status TEXT NOT NULL DEFAULT 'stopped', "
    "data_dir "
    "TEXT NOT NULL, config_dir TEXT NOT NULL, log_dir TEXT NOT NULL, run_dir TEXT NOT NULL, pid "
    "INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);";

std::string rowSQL(const std::string& table, const std::string& id, const std::string& name,
                   const std::string& created) {
  // Positional VALUES for the thirteen first-schema columns, quoted by hand, so ids and names must
  // not contain quotes.
  return "INSERT INTO " + table + " VALUES ('" + id + "', '" + name +
         "', 'redis', '7.0.0', 6379, 'stopped', '/d', '/c', '/l', '/r', 0, '" + created + "', '" +
         created + "');";
}

TEST(Store, FreshRootGetsSchemaWalAndSurvivesReopen) {
  TempDir dir;
  const auto db = dir / "kelvarion.db";
  ASSERT_NE(open(dir), nullptr);
  const std::string schema = rawQuery(
      db, "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  // Both tables and both indexes exist, sorted by name.
  EXPECT_EQ(
      schema,
      "index|idx_instances_engine;index|idx_snapshots_instance;table|instances;table|settings;"
      "table|snapshots;");
  // WAL mode is kept in the file itself, so a separate connection reports it.
  EXPECT_EQ(rawQuery(db, "PRAGMA journal_mode"), "wal;");
  // A second open runs migrate again and must leave the schema as it was.
  ASSERT_NE(open(dir), nullptr);
  EXPECT_EQ(
      rawQuery(db,
               "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
      schema);
}

TEST(Store, SaveListGetKeepSecondPrecisionAndCreationOrder) {
  TempDir dir;
  auto s = open(dir);
  // An offset of +02:00 and nanoseconds: stored as whole-second UTC, this reads back as 08:00:00Z.
  auto newer = makeInstance("b", "Second", "2026-01-02T10:00:00.987654321+02:00");
  auto older = makeInstance("a", "First", "2026-01-01T00:00:00Z");
  // The newer instance is saved first, so the order a, b below comes from created_at, not
  // insertion.
  ASSERT_TRUE(s->SaveInstance(newer));
  ASSERT_TRUE(s->SaveInstance(older));
  EXPECT_NE(newer.UpdatedAt, base::Time{});  // the caller's record is stamped

  auto list = s->ListInstances();
  ASSERT_TRUE(list);
  EXPECT_EQ(ids(*list), (std::vector<std::string>{"a", "b"}));

  auto got = s->GetInstance("b");
  ASSERT_TRUE(got);
  EXPECT_EQ(base::FormatRFC3339(got->CreatedAt), "2026-01-02T08:00:00Z");
  // Stored times drop their fraction, so a re-read UpdatedAt has no nanoseconds.
  EXPECT_EQ(got->UpdatedAt.nanos, 0);
  EXPECT_EQ(got->Name, "Second");
  EXPECT_EQ(got->DataDir, "/root/instances/b/data");
  EXPECT_EQ(got->Port, 5432);

  newer.Name = "Replaced";
  // Saving the same id again replaces the row; the count stays at two.
  ASSERT_TRUE(s->SaveInstance(newer));
  EXPECT_EQ(s->GetInstance("b")->Name, "Replaced");
  EXPECT_EQ(s->ListInstances()->size(), 2u);
}

TEST(Store, UpdatesAndDeleteOfMissingRowsAreNoErrors) {
  TempDir dir;
  auto s = open(dir);
  auto in = makeInstance("x", "X", "2026-01-01T00:00:00Z");
  ASSERT_TRUE(s->SaveInstance(in));

  ASSERT_TRUE(s->UpdateStatus("x", domain::kStatusRunning, 321));
  ASSERT_TRUE(s->UpdateInstance("x", "Renamed", 5555));
  auto got = s->GetInstance("x");
  EXPECT_EQ(got->Status, "running");
  EXPECT_EQ(got->PID, 321);
  EXPECT_EQ(got->Name, "Renamed");
  EXPECT_EQ(got->Port, 5555);

  ASSERT_TRUE(s->DeleteInstance("x"));
  // The row is gone, yet each of these succeeds while changing nothing.
  EXPECT_TRUE(s->UpdateStatus("x", domain::kStatusStopped, 0));
  EXPECT_TRUE(s->UpdateInstance("x", "n", 1));
  EXPECT_TRUE(s->DeleteInstance("x"));

  auto missing = s->GetInstance("x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(), "no instance with id \"x\"");
}

TEST(Store, SnapshotsInATableOfTheirOwnNewestFirst) {
  TempDir dir;
  const auto snap = [](const char* id, const char* instance, const char* created) {
    return domain::Snapshot{
        id,     instance,         std::string("label ") + id,  domain::kPostgreSQL,
        "16.4", int64_t{5} << 32, *base::ParseRFC3339(created)};
  };
  {
    auto s = open(dir);
    ASSERT_TRUE(s->SaveSnapshot(snap("a", "x", "2026-01-01T00:00:00Z")));
    ASSERT_TRUE(s->SaveSnapshot(snap("b", "x", "2026-01-02T00:00:00Z")));
    ASSERT_TRUE(s->SaveSnapshot(snap("c", "y", "2026-01-03T00:00:00Z")));
  }
  // The first store was destroyed, and so closed, at the end of the block above.
  auto s = open(dir);  // outlives a reopen
  auto list = s->ListSnapshots("x");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // b is a day newer than a, so it comes first.
  EXPECT_EQ((*list)[0].ID, "b");
  EXPECT_EQ((*list)[1].ID, "a");
  EXPECT_EQ((*list)[1].SizeBytes, int64_t{5} << 32);
  EXPECT_EQ((*list)[1].Label, "label a");
  EXPECT_EQ(base::FormatRFC3339((*list)[1].CreatedAt), "2026-01-01T00:00:00Z");
  // The listing of every snapshot ignores the instance.
  EXPECT_EQ(s->ListAllSnapshots()->size(), 3u);
  EXPECT_EQ(s->GetSnapshot("c")->InstanceID, "y");
  ASSERT_TRUE(s->DeleteSnapshot("c"));
  EXPECT_TRUE(s->GetSnapshot("c").error().IsNotFound());
  EXPECT_TRUE(s->ListSnapshots("y")->empty());
}

TEST(Store, SettingsCountOnlyExactTrue) {
  TempDir dir;
  auto s = open(dir);
  EXPECT_EQ(s->GetSetting(kSettingOpenInMenuBar, "false"), "false");
  EXPECT_FALSE(s->GetBoolSetting(kSettingOpenInMenuBar));
  // Each near miss is stored and read back verbatim but still does not count as true.
  for (const char* stored : {"TRUE", "1", "yes", "true "}) {
    ASSERT_TRUE(s->SetSetting(kSettingLaunchOnLogin, stored));
    EXPECT_EQ(s->GetSetting(kSettingLaunchOnLogin, "false"), stored);
    EXPECT_FALSE(s->GetBoolSetting(kSettingLaunchOnLogin)) << stored;
  }
  ASSERT_TRUE(s->SetSetting(kSettingLaunchOnLogin, "true"));
  EXPECT_TRUE(s->GetBoolSetting(kSettingLaunchOnLogin));
  // Four sets of the same key before this one all went to one row.
  EXPECT_EQ(rawQuery(dir / "kelvarion.db", "SELECT count(*) FROM settings"), "1;");
}

TEST(Store, UnparsableStoredTimeListsAsZeroTime) {
  TempDir dir;
  auto s = open(dir);
  auto in = makeInstance("x", "X", "2026-01-01T00:00:00Z");
  ASSERT_TRUE(s->SaveInstance(in));
  // The write bypasses the store; since it caches nothing, the next listing sees it.
  rawExec(dir / "kelvarion.db", "UPDATE instances SET created_at = 'last tuesday'");
  auto list = s->ListInstances();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // An unreadable time becomes the zero time rather than an error.
  EXPECT_TRUE((*list)[0].CreatedAt.IsZero());
  EXPECT_EQ(base::FormatRFC3339((*list)[0].CreatedAt), "0001-01-01T00:00:00Z");
}

TEST(Store, RowThatCannotBeDecodedEndsTheListing) {
  TempDir dir;
  auto s = open(dir);
  auto in = makeInstance("x", "X", "2026-01-01T00:00:00Z");
  ASSERT_TRUE(s->SaveInstance(in));
  // Text in an integer column, which scanInstance cannot decode.
  rawExec(dir / "kelvarion.db", "UPDATE instances SET port = 'many'");
  auto list = s->ListInstances();
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().message(), HasSubstr("\"many\""));
}

TEST(Store, RebuildDropsUniqueOnNameAndKeepsEveryRow) {
  TempDir dir;
  const auto db = dir / "kelvarion.db";
  // The legacy file exists before the store first opens it, so the first open rebuilds it.
  rawExec(db, std::string(kLegacyUniqueSchema) +
                  rowSQL("instances", "1", "one", "2026-01-01T00:00:00Z") +
                  rowSQL("instances", "2", "two", "2026-01-02T00:00:00Z"));
  auto s = open(dir);
  ASSERT_NE(s, nullptr);
  EXPECT_THAT(rawQuery(db, "SELECT sql FROM sqlite_master WHERE name='instances'"),
              ::testing::Not(HasSubstr("UNIQUE")));
  // The index dropped with the old table was made again.
  EXPECT_EQ(rawQuery(db, "SELECT count(*) FROM sqlite_master WHERE name='idx_instances_engine'"),
            "1;");
  EXPECT_EQ(rawQuery(db, "SELECT count(*) FROM sqlite_master WHERE name='instances_new'"), "0;");
  EXPECT_EQ(ids(*s->ListInstances()), (std::vector<std::string>{"1", "2"}));

  auto dup = makeInstance("3", "one", "2026-01-03T00:00:00Z");
  // With UNIQUE gone, a second instance named "one" is accepted.
  EXPECT_TRUE(s->SaveInstance(dup));
  EXPECT_EQ(s->ListInstances()->size(), 3u);
}

// A table creation statement (ending in ");") with the column added later.
std::string withLastError(std::string create) {
  // Inserts the column before the final two characters ");".
  return create.insert(create.size() - 2, ", last_error TEXT NOT NULL DEFAULT ''");
}

// The states an older, non-transactional rebuild could leave behind when interrupted.
TEST(Store, InterruptedRebuildIsRecoveredOnOpen) {
  const std::string r1 = rowSQL("instances_new", "1", "one", "2026-01-01T00:00:00Z");
  const std::string r2 = rowSQL("instances_new", "2", "two", "2026-01-02T00:00:00Z");
  // Four stranded states: instances gone (renamed back); an empty fresh instances with a newer row
  // beside the stranded ones (merged, row 3 kept); a fresh table that also has last_error (merged
  // using the first-schema columns only, so last_error takes its default); and the UNIQUE original
  // still whole beside a partial copy (copy dropped, original rebuilt).
  const struct {
    const char* name;
    std::string setup;
    std::vector<std::string> want;
  } cases[] = {
      {"dropped before the rename", std::string(kPlainNewSchema) + r1 + r2, {"1", "2"}},
      {"reopened since: empty fresh table beside the stranded rows",
       std::string(kPlainNewSchema) + r1 + r2 +
           std::string(kPlainNewSchema).replace(13, 13, "instances") +
           rowSQL("instances", "3", "three", "2026-01-03T00:00:00Z"),
       {"1", "2", "3"}},
      {"reopened by a later version: the fresh table has the added column",
       std::string(kPlainNewSchema) + r1 + r2 +
           withLastError(std::string(kPlainNewSchema).replace(13, 13, "instances")),
       {"1", "2"}},
      {"copied but old table not yet dropped",
       std::string(kLegacyUniqueSchema) + rowSQL("instances", "1", "one", "2026-01-01T00:00:00Z") +
           rowSQL("instances", "2", "two", "2026-01-02T00:00:00Z") + kPlainNewSchema + r1,
       {"1", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir / "kelvarion.db";
    rawExec(db, c.setup);
    auto s = open(dir);
    ASSERT_NE(s, nullptr);
    auto list = s->ListInstances();
    ASSERT_TRUE(list);
    EXPECT_EQ(ids(*list), c.want);
    // Every state leaves no instances_new behind.
    EXPECT_EQ(rawQuery(db, "SELECT count(*) FROM sqlite_master WHERE name='instances_new'"), "0;");
    // The index exists in every case, including the rename, where instances_new had none.
    EXPECT_EQ(rawQuery(db, "SELECT count(*) FROM sqlite_master WHERE name='idx_instances_engine'"),
              "1;");
  }
}

TEST(Store, LastErrorIsKeptAndOlderStoresGainIt) {
  TempDir dir;
  const auto db = dir / "kelvarion.db";
  // A store from before the column existed.
  rawExec(db, std::string(kPlainNewSchema).replace(13, 13, "instances") +
                  rowSQL("instances", "1", "one", "2026-01-01T00:00:00Z"));
  // Opening adds the last_error and password columns to this older table.
  auto s = open(dir);
  ASSERT_NE(s, nullptr);
  // The added column gives the existing row the default "".
  EXPECT_EQ(s->GetInstance("1")->LastError, "");
  ASSERT_TRUE(s->SetLastError("1", "server exited unexpectedly: signal: killed"));
  // A missing id changes nothing and reports no error.
  EXPECT_TRUE(s->SetLastError("missing", "x"));

  auto in = makeInstance("2", "two", "2026-01-02T00:00:00Z");
  in.LastError = "Download failed: boom";
  ASSERT_TRUE(s->SaveInstance(in));
  // Close then reopen: both last errors must have reached the file.
  ASSERT_TRUE(s->Close());
  s = open(dir);
  ASSERT_NE(s, nullptr);
  auto list = s->ListInstances();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Listed by created_at: instance 1, then 2.
  EXPECT_EQ((*list)[0].LastError, "server exited unexpectedly: signal: killed");
  EXPECT_EQ((*list)[1].LastError, "Download failed: boom");
  ASSERT_TRUE(s->SetLastError("1", ""));
  EXPECT_EQ(s->GetInstance("1")->LastError, "");
}

// The store keeps every instance's password: an older store gains the column (empty until
// the instance's next start gives it one), and every file of the store is its owner's only.
TEST(Store, PasswordsAreKeptInFilesOnlyTheOwnerReads) {
  TempDir dir;
  const auto db = dir / "kelvarion.db";
  rawExec(db, std::string(kPlainNewSchema).replace(13, 13, "instances") +
                  rowSQL("instances", "1", "one", "2026-01-01T00:00:00Z"));
  ::chmod(db.c_str(), 0644);
  // The open tightens the 0644 set just above to 0600.
  auto s = open(dir);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetInstance("1")->Password, "");
  ASSERT_TRUE(s->SetPassword("1", "s3cret-one"));
  auto in = makeInstance("2", "two", "2026-01-02T00:00:00Z");
  in.Password = "s3cret-two";
  ASSERT_TRUE(s->SaveInstance(in));
  // Renaming must not touch the stored password.
  ASSERT_TRUE(s->UpdateInstance("2", "renamed", 5433));
  EXPECT_EQ(s->GetInstance("1")->Password, "s3cret-one");
  EXPECT_EQ(s->GetInstance("2")->Password, "s3cret-two");
  // With the store open in WAL mode the -wal and -shm files exist, and each must be owner-only.
  for (const char* name : {"kelvarion.db", "kelvarion.db-wal", "kelvarion.db-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  // A store made from nothing is owner-only from the start.
  TempDir fresh;
  auto f = open(fresh);
  ASSERT_NE(f, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat((fresh / "kelvarion.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Store, OpenFailuresAreWrapped) {
  TempDir dir;
  testing::WriteFile(dir / "kelvarion.db", std::string(4096, 'x'));
  auto s = Store::Open(dir.path().string());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("migrate schema: file is not a database"));

  // A missing directory makes the file creation in makePrivate fail, reported under "open sqlite".
  auto missing = Store::Open((dir / "no" / "such" / "folder").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("open sqlite: "));
}

// Statuses and last errors are committed without waiting for the disk: they must still
// outlive this program killed at once, with the rows written around them.
TEST(Store, EveryWriteOutlivesAKilledProgram) {
  TempDir dir;
  // The child writes, then kills itself with SIGKILL so that no destructor or close runs; the
  // parent then reopens the file.
  const pid_t child = ::fork();
  if (child == 0) {
    auto s = Store::Open(dir.path().string());
    // The exit codes only make the child end; the parent checks for SIGKILL alone.
    if (!s) ::_exit(2);
    auto in = makeInstance("x", "X", "2026-01-01T00:00:00Z");
    const bool ok = (*s)->SaveInstance(in) &&
                    (*s)->UpdateStatus("x", domain::kStatusRunning, 321) &&
                    (*s)->SetLastError("x", "it broke") && (*s)->SetSetting("k", "v");
    ::kill(::getpid(), ok ? SIGKILL : SIGTERM);  // no close, no flush, no exit handlers
    ::_exit(3);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child's writes failed";

  // Both the relaxed and the fully synced commits must be readable after the kill.
  auto s = open(dir);
  auto got = s->GetInstance("x");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Status, "running");
  EXPECT_EQ(got->PID, 321);
  EXPECT_EQ(got->LastError, "it broke");
  EXPECT_EQ(s->GetSetting("k", ""), "v");
}

TEST(Store, SharedByManyThreads) {
  TempDir dir;
  auto s = open(dir);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Eight threads of 50 distinct ids each, 400 rows in all.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto in =
            makeInstance(std::to_string(t) + "-" + std::to_string(i), "n", "2026-01-01T00:00:00Z");
        if (!s->SaveInstance(in)) ++failures;
        if (!s->UpdateStatus(in.ID, domain::kStatusRunning, i)) ++failures;
        if (!s->ListInstances()) ++failures;
        // Each thread upserts its own key, so repeats never conflict.
        if (!s->SetSetting("k" + std::to_string(t), "v")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every one of the 400 saves must have landed.
  EXPECT_EQ(s->ListInstances()->size(), 400u);
}

TEST(Store, ClosedStoreFailsCleanly) {
  TempDir dir;
  auto s = open(dir);
  ASSERT_TRUE(s->Close());
  // A second Close on a closed store still returns Ok.
  ASSERT_TRUE(s->Close());
  EXPECT_FALSE(s->ListInstances());
  // A closed store gives the fallback for settings rather than an error.
  EXPECT_EQ(s->GetSetting("k", "dflt"), "dflt");
}

}  // namespace
}  // namespace kelvarion::store
