// The contract every engine adapter fulfils (PostgreSQL, MySQL, MariaDB, Redis).
//
// An adapter keeps no state of its own: one object serves every instance of its engine,
// from any thread, and everything it works on comes from the Instance passed in, the file
// system, and the engines installed on the machine that it was handed when it was made
// (an Installations, installations.h, which its maker fills; none when it was handed
// none). It never changes the Instance. Two calls for the same instance at the same time
// are not guarded here; the manager serialises them. Where a version's server lives is no
// adapter's question: Installations::BinFolder answers it for every engine, from the
// catalogue's ServerLayout.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "domain/domain.h"
#include "engines/user_config.h"

namespace kelvarion::engines {

// A server process launched by Start. The adapter keeps no handle of it: a background
// waiter reaps it when it ends.
struct ProcessHandle {
  int PID = 0;
};

// Where an instance's own settings live (engines/user_config.h).
struct UserLayer {
  std::string Path;                  // the user's file
  ConfigSyntax Syntax{};             // its format
  std::vector<std::string> Managed;  // the program's keys (NormalKey form)
  std::vector<std::string> Common;   // the keys offered first, as the engine spells them
};

// One change of the user's settings: a key set to a value, or removed (no value).
struct SettingChange {
  std::string Key;
  std::optional<std::string> Value;
};

// An extension the engine offers (PostgreSQL's pg_available_extensions).
struct Extension {
  std::string Name;
  std::string DefaultVersion;
  std::string InstalledVersion;  // "" when not enabled in the database asked about
  std::string Comment;
};

// Seven operations every adapter implements, hooks with a default for what only some
// engines have (passwords set in the server, a user's layer, extensions, an upgrade step),
// and Checkpoint, which only engines that can make their running data folder whole on disk
// do. Which engine an adapter serves is its key in the manager's table.
class engineRunner {
 public:
  virtual ~engineRunner() = default;

  // Host 127.0.0.1, the instance's port and password; user, database and URI per engine
  // (the URI carries the password, percent-encoded).
  [[nodiscard]] virtual domain::ConnectionDetails ConnectionDetails(
      const domain::Instance& in) const = 0;
  // Prepares the data folder with the engine's own tools and writes the configuration. The
  // data folder is built beside its place ("<data>.init") and takes its name once complete:
  // an initialisation cut short is recognised by that side folder only, and built again
  // from the start. A data folder that holds data is never emptied or replaced.
  [[nodiscard]] virtual base::Status Initialize(const domain::Instance& in) const = 0;
  // Whether the server answers on the instance's port now (bounded by short time-outs).
  [[nodiscard]] virtual bool IsRunning(const domain::Instance& in) const = 0;
  // Launches the server in the background and returns at once. Fails with
  // "already running (pid N)" when the instance's own server runs already: one server per
  // data folder (the manager answers a start of a running instance itself, as a success).
  [[nodiscard]] virtual base::Result<ProcessHandle> Start(const domain::Instance& in) const = 0;
  // Asks the instance's own server (ServerPID) to shut down with the engine's tool, sent to
  // the port that server listens on (never to another's on the record's port), then
  // waits for its process to end, falling back to the guarded forced kill. No error means
  // no server of the instance runs any more; with none running it succeeds at once and
  // contacts nothing. Fails with "server did not stop (pid N)" (or the tool's failure)
  // when the process lives on.
  [[nodiscard]] virtual base::Status Stop(const domain::Instance& in) const = 0;
  // The process id of the instance's own server, 0 when none runs. A server is the
  // instance's only when the engine's pid file in the instance's folders (or in.PID) names
  // a live process that runs an executable of the instance's engine folder with the
  // instance's data folder as its working folder; whatever else answers on the port is not.
  [[nodiscard]] virtual int ServerPID(const domain::Instance& in) const = 0;
  // Makes the running server of `in` accept in.Password, and no other, from every client
  // that connects over the network: called after each start once the server answers, and
  // when the password changes while it runs. The password never passes through a
  // process's arguments or the server's log. Servers that read it from their managed
  // configuration at start only need this when it changed since.
  [[nodiscard]] virtual base::Status ApplyPassword(const domain::Instance& in) const {
    (void)in;
    return base::Ok();
  }
  // Writes the managed configuration file anew from the instance's name, port and folders.
  [[nodiscard]] virtual base::Status WriteConfig(const domain::Instance& in) const = 0;
  // The user's layer of the instance's configuration; none for an engine without one.
  [[nodiscard]] virtual std::optional<UserLayer> Layer(const domain::Instance& in) const {
    (void)in;
    return std::nullopt;
  }
  // The engine's own check of the user's file as it now stands, with `changes` just made
  // in it, before any server is started with it; `pid` is the running server (0: none).
  // Fails with the engine's own words. Engines without a check pass (a trial start then
  // tells).
  [[nodiscard]] virtual base::Status CheckSettings(const domain::Instance& in,
                                                   const std::vector<SettingChange>& changes,
                                                   int pid) const {
    (void)in;
    (void)changes;
    (void)pid;
    return base::Ok();
  }
  // After the user's file changed while the server `pid` runs: has the server take in what
  // it can at once; the keys that wait for a restart. By default all of them.
  [[nodiscard]] virtual base::Result<std::vector<std::string>> ApplySettings(
      const domain::Instance& in, const std::vector<SettingChange>& changes, int pid) const {
    (void)in;
    (void)pid;
    std::vector<std::string> keys;
    for (const SettingChange& c : changes) keys.push_back(c.Key);
    return keys;
  }
  // The extensions the running server offers, and which the database `database` has.
  [[nodiscard]] virtual base::Result<std::vector<Extension>> Extensions(
      const domain::Instance& in, const std::string& database) const {
    (void)database;
    return base::Fail(in.Engine + " has no extensions");
  }
  // Enables (CREATE EXTENSION) or disables (DROP EXTENSION) the extension `name` in
  // `database` of the running server. Fails with the server's words; the name of a
  // library that must be loaded at start is in them ("shared_preload_libraries").
  [[nodiscard]] virtual base::Status SetExtension(const domain::Instance& in,
                                                  const std::string& database,
                                                  const std::string& name, bool enable) const {
    (void)database;
    (void)name;
    (void)enable;
    return base::Fail(in.Engine + " has no extensions");
  }
  // Once the instance's server answers for the first time on a newer version of its engine:
  // the engine's own step that brings the data's system tables to that version, asking that
  // server. Fails with the tool's words. Engines whose server does it itself pass.
  [[nodiscard]] virtual base::Status UpgradeData(const domain::Instance& in) const {
    (void)in;
    return base::Ok();
  }
  // Brings the data folder of the instance's running server `pid` to a state that a copy
  // taken now while it runs restores whole, when the engine can: true once it did, false
  // when the server must be stopped for such a copy (the default). Asks that server only.
  [[nodiscard]] virtual base::Result<bool> Checkpoint(const domain::Instance& in, int pid) const {
    (void)in;
    (void)pid;
    return false;
  }
};

}  // namespace kelvarion::engines
