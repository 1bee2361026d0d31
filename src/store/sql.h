// The statement helpers the store's files share: prepared statements, bound parameters, and
// the column decoders. Internal to package store.
#pragma once

#include <fmt/format.h>
#include <sqlite3.h>

#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/quote.h"
#include "base/time.h"

namespace kelvarion::store::sql {

inline const base::Error kClosed("sql: database is closed");

using StmtPtr = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

inline base::Error dbError(sqlite3* db) { return base::Error(sqlite3_errmsg(db)); }

inline base::Result<StmtPtr> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    return base::Fail(dbError(db));
  }
  return StmtPtr(raw, &sqlite3_finalize);
}

// Binds the values in order (1-based): texts as text, numbers as integers.
template <typename... Args>
void bindAll(sqlite3_stmt* st, int first, const Args&... args) {
  int i = first;
  [[maybe_unused]] const auto bindOne = [&](const auto& v) {
    if constexpr (std::is_integral_v<std::decay_t<decltype(v)>>) {
      sqlite3_bind_int64(st, i++, v);
    } else {
      const std::string_view text(v);
      sqlite3_bind_text(st, i++, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
  };
  (bindOne(args), ...);
}

// Runs a statement that returns no rows.
template <typename... Args>
base::Status run(sqlite3* db, std::string_view sql, const Args&... args) {
  auto st = prepare(db, sql);
  if (!st) return base::Fail(st.error());
  bindAll(st->get(), 1, args...);
  if (sqlite3_step(st->get()) != SQLITE_DONE) return base::Fail(dbError(db));
  return base::Ok();
}

// As run, for what start-up sets again from the running processes (statuses, last errors):
// the commit skips the wait for the disk, so that it survives a crash of this program but
// perhaps not one of the machine. Stopping many instances at once would otherwise queue
// each stop behind the others' waits for the disk, twice.
template <typename... Args>
base::Status runRelaxed(sqlite3* db, std::string_view sql, const Args&... args) {
  (void)sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  base::Status st = run(db, sql, args...);
  (void)sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  return st;
}

inline std::string storedTime(base::Time t) { return base::FormatRFC3339Seconds(t); }

inline std::string columnText(sqlite3_stmt* st, int col) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return text == nullptr ? std::string() : std::string(text, sqlite3_column_bytes(st, col));
}

// An integer column; text that is not a whole number fails, as a typed scan would.
inline base::Result<int> columnInt(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) == SQLITE_INTEGER)
    return static_cast<int>(sqlite3_column_int64(st, col));
  const std::string text = columnText(st, col);
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return base::Fail(
        fmt::format("sql: Scan error on column index {}, name \"{}\": converting {} to int", col,
                    sqlite3_column_name(st, col), base::Quote(text)));
  }
  return v;
}

inline base::Time columnTime(sqlite3_stmt* st, int col) {
  auto t = base::ParseRFC3339(columnText(st, col));
  return t ? *t : base::Time::Zero();
}

}  // namespace kelvarion::store::sql
