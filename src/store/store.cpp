/*
 * Opens and migrates the SQLite file of instances and settings, and runs the instance and setting
 * queries on its one connection. Open tightens the file's mode, opens it in WAL mode with full
 * syncing, then runs migrate, which first brings back rows stranded by an interrupted older
 * rebuild, then rebuilds a legacy table to drop UNIQUE on name, and finally creates missing tables
 * and adds missing columns. Most methods take mu_ and fail with kClosed, or give the fallback for
 * settings, once Close has cleared db_. The private helpers take no lock and rely on migrate
 * holding it. Rows are read by scanInstance and written by SaveInstance in kAllColumns order.
 */
#include "store/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "base/fd.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/time.h"
#include "paths/paths.h"
#include "store/sql.h"

namespace kelvarion::store {
namespace {

using base::Fail;
using base::Result;
using base::Status;
using namespace sql;

// The thirteen columns of the first schema, which is all instances_new has; used by the rebuild
// copy and the recovery merge.
constexpr const char* kColumns =
    "id, name, engine, version, port, status, data_dir, config_dir, log_dir, run_dir, pid, "
    "created_at, updated_at";

constexpr const char* kCreateInstances =
    "CREATE TABLE IF NOT EXISTS instances (id TEXT PRIMARY KEY, name TEXT NOT NULL, engine TEXT "
    "NOT NULL, version TEXT NOT NULL, port INTEGER NOT NULL, status TEXT NOT NULL DEFAULT "
    "'stopped', data_dir TEXT NOT NULL, config_dir TEXT NOT NULL, log_dir TEXT NOT NULL, run_dir "
    "TEXT NOT NULL, pid INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT "
    "NULL)";
// The same columns as kCreateInstances without UNIQUE, under the name the rebuild copies into
// before renaming it to instances.
constexpr const char* kCreateInstancesNew =
    "CREATE TABLE IF NOT EXISTS instances_new (id TEXT PRIMARY KEY, name TEXT NOT NULL, engine "
    "TEXT NOT NULL, version TEXT NOT NULL, port INTEGER NOT NULL, status TEXT NOT NULL DEFAULT "
    "'stopped', data_dir TEXT NOT NULL, config_dir TEXT NOT NULL, log_dir TEXT NOT NULL, run_dir "
    "TEXT NOT NULL, pid INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT "
    "NULL)";
// Added after the first schema: stores made before it gain the column when opened.
constexpr const char* kAddLastError =
    "ALTER TABLE instances ADD COLUMN last_error TEXT NOT NULL DEFAULT ''";
// Like kAddLastError, run only when a probe for the column fails; the DEFAULT '' fills rows that
// already exist.
constexpr const char* kAddPassword =
    "ALTER TABLE instances ADD COLUMN password TEXT NOT NULL DEFAULT ''";
// What reads and whole-row writes use: the columns above and the added ones.
constexpr const char* kAllColumns =
    "id, name, engine, version, port, status, data_dir, config_dir, log_dir, run_dir, pid, "
    "created_at, updated_at, last_error, password";

// Runs on every open, so the index also appears after a rename or rebuild that dropped it.
constexpr const char* kCreateEngineIndex =
    "CREATE INDEX IF NOT EXISTS idx_instances_engine ON instances(engine)";
constexpr const char* kCreateSettings =
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)";

// Decodes the current row, columns in kAllColumns order.
Result<domain::Instance> scanInstance(sqlite3_stmt* st) {
  // Fails only when port or pid is not a whole number; text columns holding NULL read as "".
  domain::Instance in;
  in.ID = columnText(st, 0);
  in.Name = columnText(st, 1);
  in.Engine = columnText(st, 2);
  in.Version = columnText(st, 3);
  // For example, a stored port of 'many' fails here with the quoted text, and that failure ends
  // the whole listing.
  auto port = columnInt(st, 4);
  if (!port) return Fail(port.error());
  in.Port = *port;
  in.Status = columnText(st, 5);
  in.DataDir = columnText(st, 6);
  in.ConfigDir = columnText(st, 7);
  in.LogDir = columnText(st, 8);
  in.RunDir = columnText(st, 9);
  auto pid = columnInt(st, 10);
  if (!pid) return Fail(pid.error());
  in.PID = *pid;
  in.CreatedAt = columnTime(st, 11);
  in.UpdatedAt = columnTime(st, 12);
  in.LastError = columnText(st, 13);
  in.Password = columnText(st, 14);
  return in;
}

// The store holds every instance's password: it is made readable to its owner alone before
// SQLite opens it (SQLite gives its WAL and shared-memory files the mode of the main
// file), and a store made before that is tightened, with the files beside it.
Status makePrivate(const std::string& file) {
  // Creating the file here, before SQLite opens it, gives a new store mode 0600 (narrowed further
  // by the umask), and SQLite then gives its WAL and shm files the same mode; an existing file
  // keeps its mode, which the loop below handles.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", file, base::ErrnoText(errno)));
  base::Fd owned(fd);
  // The -wal and -shm files may not exist yet; a failed stat just skips that path.
  for (const std::string& path : {file, file + "-wal", file + "-shm"}) {
    struct stat st {};
    // Skips non-regular files and files with no group or other bits; otherwise keeps only the
    // owner bits, so 0644 becomes 0600.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) continue;
    if (::chmod(path.c_str(), st.st_mode & 0700) != 0)
      return Fail(fmt::format("chmod {}: {}", path, base::ErrnoText(errno)));
  }
  return base::Ok();
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& root) {
  const std::string file = paths::Join({root, "kelvarion.db"});
  // Must come before sqlite3_open_v2 so SQLite never creates the file itself with a looser mode.
  if (auto st = makePrivate(file); !st) return Fail(base::Wrap(st.error(), "open sqlite"));
  sqlite3* raw = nullptr;
  // FULLMUTEX serializes use of the connection inside SQLite as well; the store's own mu_ still
  // orders whole statements.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // On any early return below, the unique_ptr destroys the store, whose destructor runs Close and
  // releases the handle.
  std::unique_ptr<Store> store(new Store(raw));  // owns raw even when the open failed
  if (rc != SQLITE_OK) {
    // raw is null only when SQLite could not allocate a handle; then only the result code can be
    // described.
    return Fail(base::Wrap(raw ? dbError(raw) : base::Error(sqlite3_errstr(rc)), "open sqlite"));
  }
  // Another connection holding the lock is retried for up to 5000 ms before a statement fails as
  // busy.
  sqlite3_busy_timeout(raw, 5000);
  // Every other commit waits for the disk (see runRelaxed).
  if (sqlite3_exec(raw, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(raw, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // A file that is not a database gets through the open and fails first here, under "migrate
    // schema".
    return Fail(base::Wrap(dbError(raw), "migrate schema"));
  }
  // migrate wraps its own errors, so they are passed on unchanged.
  if (auto st = store->migrate(); !st) return Fail(st.error());
  return store;
}

// The destructor has nowhere to report a close failure, so its status is dropped.
Store::~Store() { (void)Close(); }

Status Store::Close() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Ok();
  // db_ is cleared even when the close fails, so later calls get kClosed and a second Close
  // returns Ok.
  const int rc = sqlite3_close(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return Fail(sqlite3_errstr(rc));
  return base::Ok();
}

// Takes no lock: its callers run inside migrate, which holds mu_, and std::mutex is not recursive,
// so locking here would deadlock.
Status Store::exec(std::string_view sql) { return run(db_, sql); }

// Unlocked for the same reason as exec; the name is bound as a parameter, and a step that is
// neither a row nor the end is an error.
Result<bool> Store::tableExists(std::string_view name) {
  auto st = prepare(db_, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
  if (!st) return Fail(st.error());
  bindAll(st->get(), 1, std::string(name));
  const int rc = sqlite3_step(st->get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(dbError(db_));
}

// An older rebuild ran its statements one by one: interrupted between "DROP TABLE
// instances" and the rename, it left every row in instances_new, and the next open then
// made a fresh, empty instances table. Bring those rows back before anything else.
Status Store::recoverInterruptedRebuild() {
  // No instances_new means no interrupted rebuild, the usual case, and nothing is touched.
  auto leftover = tableExists("instances_new");
  if (!leftover) return Fail(leftover.error());
  if (!*leftover) return base::Ok();

  auto hasInstances = tableExists("instances");
  if (!hasInstances) return Fail(hasInstances.error());
  std::string oldSQL;
  if (*hasInstances) {
    // The old table's CREATE text tells the stages apart: a UNIQUE means the original table was
    // never dropped.
    auto st = prepare(db_, "SELECT sql FROM sqlite_master WHERE type='table' AND name='instances'");
    if (!st) return Fail(st.error());
    if (sqlite3_step(st->get()) == SQLITE_ROW) oldSQL = columnText(st->get(), 0);
  }

  // IMMEDIATE takes the write lock at once, so the repair below is one unit: either all of it
  // commits or none does.
  if (auto st = exec("BEGIN IMMEDIATE"); !st) return st;
  Status st;
  if (!*hasInstances) {
    // The original was dropped before the rename, so the stranded table simply becomes instances.
    st = exec("ALTER TABLE instances_new RENAME TO instances");
  } else if (oldSQL.find("UNIQUE") != std::string::npos) {
    // The old table was never dropped and still holds every row: the rebuild starts over.
    st = exec("DROP TABLE instances_new");
  } else {
    // Rows written to the fresh table since then win over the stranded copies.
    st = exec(fmt::format("INSERT OR IGNORE INTO instances ({0}) SELECT {0} FROM instances_new",
                          kColumns));
    // The stranded copy is dropped only after its rows were merged.
    if (st) st = exec("DROP TABLE instances_new");
  }
  if (st) st = exec("COMMIT");
  // The rollback's own status is ignored; the leftover table stays, and the next open tries again.
  if (!st) (void)exec("ROLLBACK");
  return st;
}

// The order matters: recovery first, so the UNIQUE check sees the real instances table; then the
// rebuild; then creation of anything missing; then the added columns. Holding mu_ throughout is
// why the helpers take no lock.
Status Store::migrate() {
  std::lock_guard lock(mu_);
  if (auto st = recoverInterruptedRebuild(); !st)
    return Fail(base::Wrap(st.error(), "migrate recover rebuild"));

  // A schema from before names could repeat declared name UNIQUE: rebuild the table
  // without it, in one transaction so that no crash can leave the rows in between.
  std::string createSQL;
  // If this prepare fails, createSQL stays empty and the rebuild is skipped.
  if (auto st =
          prepare(db_, "SELECT sql FROM sqlite_master WHERE type='table' AND name='instances'")) {
    if (sqlite3_step(st->get()) == SQLITE_ROW) createSQL = columnText(st->get(), 0);
  }
  // Tables made by kCreateInstances have no UNIQUE, so this runs at most once per store.
  if (createSQL.find("UNIQUE") != std::string::npos) {
    // No column list on the insert: the thirteen selected columns match instances_new by position.
    const std::string copy =
        fmt::format("INSERT INTO instances_new SELECT {} FROM instances", kColumns);
    // st carries the first failure; after it every later statement is skipped, COMMIT included,
    // since COMMIT is the last entry.
    Status st = exec("BEGIN IMMEDIATE");
    for (std::string_view sql :
         {std::string_view(kCreateInstancesNew), std::string_view(copy),
          std::string_view("DROP TABLE instances"),
          std::string_view("ALTER TABLE instances_new RENAME TO instances"),
          std::string_view(kCreateEngineIndex), std::string_view("COMMIT")}) {
      if (!st) break;
      st = exec(sql);
    }
    // The rollback restores the original table with every row, and open fails.
    if (!st) {
      (void)exec("ROLLBACK");
      return Fail(base::Wrap(st.error(), "migrate drop unique on name"));
    }
  }

  // On a new file these create everything; on an existing one they change nothing.
  for (const char* sql : {kCreateInstances, kCreateEngineIndex, kCreateSettings}) {
    if (auto st = exec(sql); !st) return Fail(base::Wrap(st.error(), "migrate schema"));
  }
  // Preparing with LIMIT 0 reads no rows and fails only if the column (or the table) is missing;
  // any failure leads to the ALTER.
  if (!prepare(db_, "SELECT last_error FROM instances LIMIT 0")) {
    if (auto st = exec(kAddLastError); !st) return Fail(base::Wrap(st.error(), "migrate schema"));
  }
  if (!prepare(db_, "SELECT password FROM instances LIMIT 0")) {
    if (auto st = exec(kAddPassword); !st) return Fail(base::Wrap(st.error(), "migrate schema"));
  }
  // The snapshots table comes last, after the instances schema is settled.
  if (auto st = createSnapshotTable(); !st) return Fail(base::Wrap(st.error(), "migrate schema"));
  return base::Ok();
}

Result<std::vector<domain::Instance>> Store::ListInstances() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Fail(kClosed);
  // created_at is whole-second UTC text, so text order is time order; the query sets no order for
  // rows made in the same second.
  auto st =
      prepare(db_, fmt::format("SELECT {} FROM instances ORDER BY created_at ASC", kAllColumns));
  if (!st) return Fail(st.error());
  std::vector<domain::Instance> list;
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
    auto in = scanInstance(st->get());
    // One row that cannot be decoded fails the whole listing, and no rows are returned.
    if (!in) return Fail(in.error());
    list.push_back(std::move(*in));
  }
  if (rc != SQLITE_DONE) return Fail(dbError(db_));
  return list;
}

Result<domain::Instance> Store::GetInstance(const std::string& id) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Fail(kClosed);
  auto st = prepare(db_, fmt::format("SELECT {} FROM instances WHERE id = ?", kAllColumns));
  if (!st) return Fail(st.error());
  bindAll(st->get(), 1, id);
  const int rc = sqlite3_step(st->get());
  if (rc == SQLITE_DONE)
    return Fail(base::Error::NotFound("no instance with id " + base::Quote(id)));
  if (rc != SQLITE_ROW) return Fail(dbError(db_));
  // The lookup can still fail after finding the row if the row cannot be decoded.
  return scanInstance(st->get());
}

Status Store::SaveInstance(domain::Instance& in) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Fail(kClosed);
  // The caller's record keeps the full time, while storedTime keeps only whole seconds, so a
  // re-read UpdatedAt has no fraction.
  in.UpdatedAt = base::Time::Now();
  // The fifteen placeholders follow kAllColumns; a replace writes every column, password and last
  // error included.
  return run(db_,
             fmt::format("INSERT OR REPLACE INTO instances ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
                         "?, ?, ?, ?, ?, ?)",
                         kAllColumns),
             in.ID, in.Name, in.Engine, in.Version, in.Port, in.Status, in.DataDir, in.ConfigDir,
             in.LogDir, in.RunDir, in.PID, storedTime(in.CreatedAt), storedTime(in.UpdatedAt),
             in.LastError, in.Password);
}

Status Store::SetLastError(const std::string& id, const std::string& text) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Fail(kClosed);
  // Relaxed commit: start-up sets this again, so it waits for no disk flush, and updated_at is
  // left as it was.
  return runRelaxed(db_, "UPDATE instances SET last_error = ? WHERE id = ?", text, id);
}

Status Store::UpdateStatus(const std::string& id, const domain::InstanceStatus& status, int pid) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Fail(kClosed);
  // Relaxed for the same reason as SetLastError, but this does stamp updated_at.
  return runRelaxed(db_, "UPDATE instances SET status = ?, pid = ?, updated_at = ? WHERE id = ?",
                    status, pid, storedTime(base::Time::Now()), id);
}

Status Store::UpdateInstance(const std::string& id, const std::string& name, int port) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Fail(kClosed);
  // Touches only name, port and updated_at, so the password and last error are kept.
  return run(db_, "UPDATE instances SET name = ?, port = ?, updated_at = ? WHERE id = ?", name,
             port, storedTime(base::Time::Now()), id);
}

Status Store::SetPassword(const std::string& id, const std::string& password) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Fail(kClosed);
  return run(db_, "UPDATE instances SET password = ?, updated_at = ? WHERE id = ?", password,
             storedTime(base::Time::Now()), id);
}

Status Store::DeleteInstance(const std::string& id) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Fail(kClosed);
  return run(db_, "DELETE FROM instances WHERE id = ?", id);
}

// A closed store, a failed prepare and a missing key all give fallback, so callers cannot tell
// them apart.
std::string Store::GetSetting(const std::string& key, const std::string& fallback) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return fallback;
  auto st = prepare(db_, "SELECT value FROM settings WHERE key = ?");
  if (!st) return fallback;
  bindAll(st->get(), 1, key);
  if (sqlite3_step(st->get()) != SQLITE_ROW) return fallback;
  return columnText(st->get(), 0);
}

// Only the exact text "true" counts; "TRUE", "1" and "yes" read as false.
bool Store::GetBoolSetting(const std::string& key) { return GetSetting(key, "false") == "true"; }

Status Store::SetSetting(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Fail(kClosed);
  // Upsert on the key: setting a key again keeps one row and replaces its value.
  return run(db_,
             "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value "
             "= excluded.value",
             key, value);
}

}  // namespace kelvarion::store
