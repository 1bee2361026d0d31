// The snapshots table: one row per complete snapshot of an instance. A row is written only
// once its files are complete, so a listed snapshot is never a half one.
#include "store/sql.h"
#include "store/store.h"

namespace kelvarion::store {
namespace {

using base::Fail;
using namespace sql;

// Runs on every open; IF NOT EXISTS makes it a no-op once the table is there.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS snapshots (id TEXT PRIMARY KEY, instance_id TEXT NOT NULL, "
    "label TEXT NOT NULL, engine TEXT NOT NULL, version TEXT NOT NULL, size_bytes INTEGER NOT "
    "NULL, created_at TEXT NOT NULL)";
constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_snapshots_instance ON snapshots(instance_id)";
// Order matters: scan reads columns by position in this order, and SaveSnapshot binds its seven
// values in it, so a new column needs all three changed.
constexpr const char* kColumns = "id, instance_id, label, engine, version, size_bytes, created_at";

// Decodes the current row by column position and cannot fail: a NULL text becomes "" and an
// unreadable created_at becomes the zero time.
domain::Snapshot scan(sqlite3_stmt* st) {
  domain::Snapshot s;
  s.ID = columnText(st, 0);
  s.InstanceID = columnText(st, 1);
  s.Label = columnText(st, 2);
  s.Engine = columnText(st, 3);
  s.Version = columnText(st, 4);
  // Read as 64-bit, so sizes beyond the 32-bit range come back whole.
  s.SizeBytes = sqlite3_column_int64(st, 5);
  s.CreatedAt = columnTime(st, 6);
  return s;
}

// The rows of a prepared query, every one.
base::Result<std::vector<domain::Snapshot>> all(sqlite3* db, sqlite3_stmt* st) {
  std::vector<domain::Snapshot> list;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) list.push_back(scan(st));
  // Any step result other than a row or the end, such as a busy timeout, drops the rows read so
  // far and returns the connection's message.
  if (rc != SQLITE_DONE) return Fail(dbError(db));
  return list;
}

}  // namespace

// Called from migrate, which already holds mu_; the index is made only once the table exists.
base::Status Store::createSnapshotTable() {
  if (auto st = exec(kCreate); !st) return st;
  return exec(kCreateIndex);
}

base::Result<std::vector<domain::Snapshot>> Store::ListSnapshots(const std::string& instanceID) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Fail(kClosed);
  // Times are whole-second UTC text, so text order is time order; snapshots made in the same
  // second fall back to rowid, later insert first.
  auto st = prepare(db_, fmt::format("SELECT {} FROM snapshots WHERE instance_id = ? ORDER BY "
                                     "created_at DESC, rowid DESC",
                                     kColumns));
  if (!st) return Fail(st.error());
  bindAll(st->get(), 1, instanceID);
  return all(db_, st->get());
}

base::Result<std::vector<domain::Snapshot>> Store::ListAllSnapshots() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Fail(kClosed);
  // Insertion order by rowid, not creation time, across every instance.
  auto st = prepare(db_, fmt::format("SELECT {} FROM snapshots ORDER BY rowid", kColumns));
  if (!st) return Fail(st.error());
  return all(db_, st->get());
}

base::Result<domain::Snapshot> Store::GetSnapshot(const std::string& id) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Fail(kClosed);
  auto st = prepare(db_, fmt::format("SELECT {} FROM snapshots WHERE id = ?", kColumns));
  if (!st) return Fail(st.error());
  bindAll(st->get(), 1, id);
  // id is the primary key, so there is at most one row; a step that ends at once means no such
  // snapshot.
  const int rc = sqlite3_step(st->get());
  if (rc == SQLITE_DONE)
    return Fail(base::Error::NotFound("no snapshot with id " + base::Quote(id)));
  if (rc != SQLITE_ROW) return Fail(dbError(db_));
  return scan(st->get());
}

base::Status Store::SaveSnapshot(const domain::Snapshot& s) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Fail(kClosed);
  // Saving an id that already exists replaces its whole row.
  return run(
      db_,
      fmt::format("INSERT OR REPLACE INTO snapshots ({}) VALUES (?, ?, ?, ?, ?, ?, ?)", kColumns),
      s.ID, s.InstanceID, s.Label, s.Engine, s.Version, s.SizeBytes, storedTime(s.CreatedAt));
}

base::Status Store::DeleteSnapshot(const std::string& id) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Fail(kClosed);
  // A missing id deletes nothing and still succeeds.
  return run(db_, "DELETE FROM snapshots WHERE id = ?", id);
}

}  // namespace kelvarion::store
