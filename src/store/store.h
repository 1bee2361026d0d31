// The SQLite store of instances, their snapshots and settings ("kelvarion.db" in the data
// root).
//
// One Store owns one connection for the whole run. Every statement runs under the
// store's mutex, one after another, so the store can be shared by any number of threads;
// a listing holds the connection until its last row is read. Nothing is cached: every
// query reads the file. Times are stored as RFC 3339 UTC text with whole seconds, so the
// text order is the time order. Every write outlives a crash of this program; all but
// statuses and last errors (which start-up sets again from the running processes) also
// wait for the disk, and so outlive one of the machine.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/domain.h"
#include "domain/snapshot.h"

struct sqlite3;

namespace kelvarion::store {

inline constexpr const char* kSettingLaunchOnLogin = "launch_on_login";
inline constexpr const char* kSettingOpenInMenuBar = "open_in_menu_bar";
inline constexpr const char* kSettingHasShownTrayHint = "has_shown_tray_hint";
// The size (whole MiB, as text) above which an instance's log file is trimmed; unset: 10.
inline constexpr const char* kSettingLogLimitMiB = "log_limit_mib";

class Store {
 public:
  // Opens (creating when missing) "<root>/kelvarion.db" with WAL journaling and a 5000 ms
  // busy timeout, and brings its schema up to date. The file and those SQLite keeps beside
  // it are readable and writable by their owner only (a store made looser is tightened).
  [[nodiscard]] static base::Result<std::unique_ptr<Store>> Open(const std::string& root);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Oldest created_at first.
  [[nodiscard]] base::Result<std::vector<domain::Instance>> ListInstances();
  // A missing row is a not-found error: `no instance with id "ID"`.
  [[nodiscard]] base::Result<domain::Instance> GetInstance(const std::string& id);
  // Sets in.UpdatedAt to now, then writes the whole row (replacing one with the same id).
  [[nodiscard]] base::Status SaveInstance(domain::Instance& in);
  // These five change nothing, and report no error, for an id without a row.
  [[nodiscard]] base::Status UpdateStatus(const std::string& id,
                                          const domain::InstanceStatus& status, int pid);
  [[nodiscard]] base::Status UpdateInstance(const std::string& id, const std::string& name,
                                            int port);
  [[nodiscard]] base::Status DeleteInstance(const std::string& id);
  // Replaces the instance's password.
  [[nodiscard]] base::Status SetPassword(const std::string& id, const std::string& password);
  // Keeps why the instance last failed ("" clears it); leaves updated_at alone.
  [[nodiscard]] base::Status SetLastError(const std::string& id, const std::string& text);

  // Snapshots of instances (store/snapshots.cpp), in a table of their own. A listing is
  // newest first; a missing row is a not-found error: `no snapshot with id "ID"`.
  [[nodiscard]] base::Result<std::vector<domain::Snapshot>> ListSnapshots(
      const std::string& instanceID);
  [[nodiscard]] base::Result<std::vector<domain::Snapshot>> ListAllSnapshots();
  [[nodiscard]] base::Result<domain::Snapshot> GetSnapshot(const std::string& id);
  [[nodiscard]] base::Status SaveSnapshot(const domain::Snapshot& s);
  [[nodiscard]] base::Status DeleteSnapshot(const std::string& id);

  // The stored value, or `fallback` when it cannot be read (missing or a database error).
  [[nodiscard]] std::string GetSetting(const std::string& key, const std::string& fallback);
  // True only when the stored text is exactly "true".
  [[nodiscard]] bool GetBoolSetting(const std::string& key);
  [[nodiscard]] base::Status SetSetting(const std::string& key, const std::string& value);

  // Closes the connection; later calls fail. Calling it twice is harmless.
  base::Status Close();

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  base::Status migrate();
  base::Status recoverInterruptedRebuild();
  base::Status createSnapshotTable();
  base::Status exec(std::string_view sql);
  base::Result<bool> tableExists(std::string_view name);

  std::mutex mu_;
  sqlite3* db_;  // owned; nullptr after Close
};

}  // namespace kelvarion::store
