// The Redis adapter. Redis needs no data-folder initialisation: Initialize creates the
// folders and writes redis.conf. The server runs in DataDir, where it keeps its snapshot,
// and logs to standard output (the console log). The health probe is a PING in the Redis
// protocol. Every client presents the instance's password ("requirepass" in the managed
// file), the adapter's own exchanges included. The server records its process id in
// RunDir/redis.pid, by which, with its executable and working folder, it is known as the
// instance's own; Stop asks "SHUTDOWN NOSAVE" on the wire, waits for that process to end
// and falls back to the forced kill.
//
// Keeps no state but the installations it is handed: one object serves every instance from
// any thread (see engines/engine.h).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/engine.h"
#include "engines/installations.h"

namespace kelvarion::engines::redis {

class Adapter final : public engineRunner {
 public:
  // `known`: the engines installed on the machine, which system version ids name; none when
  // null.
  explicit Adapter(std::shared_ptr<const Installations> known = nullptr);

  [[nodiscard]] domain::ConnectionDetails ConnectionDetails(
      const domain::Instance& in) const override;
  [[nodiscard]] base::Status Initialize(const domain::Instance& in) const override;
  [[nodiscard]] bool IsRunning(const domain::Instance& in) const override;
  [[nodiscard]] base::Result<ProcessHandle> Start(const domain::Instance& in) const override;
  [[nodiscard]] base::Status Stop(const domain::Instance& in) const override;
  [[nodiscard]] int ServerPID(const domain::Instance& in) const override;
  [[nodiscard]] base::Status WriteConfig(const domain::Instance& in) const override;
  [[nodiscard]] base::Status ApplyPassword(const domain::Instance& in) const override;
  // SAVE, sent to the server's own port: the snapshot file is whole once it answers.
  [[nodiscard]] base::Result<bool> Checkpoint(const domain::Instance& in, int pid) const override;
  [[nodiscard]] std::optional<UserLayer> Layer(const domain::Instance& in) const override;
  // CONFIG SET of each value on the running server, which takes it at once or refuses it;
  // nothing to check without one. A refused key puts the keys set before it back to their
  // values before (CONFIG GET), and fails with "redis refuses <key>: <the server's error>".
  [[nodiscard]] base::Status CheckSettings(const domain::Instance& in,
                                           const std::vector<SettingChange>& changes,
                                           int pid) const override;
  // The values are in force already (CheckSettings); a removed key waits for a restart.
  [[nodiscard]] base::Result<std::vector<std::string>> ApplySettings(
      const domain::Instance& in, const std::vector<SettingChange>& changes,
      int pid) const override;

  // The full path of an engine tool; the tool itself is not looked for.
  [[nodiscard]] base::Result<std::string> binExe(const std::string& version,
                                                 const std::string& tool) const;
  [[nodiscard]] base::Status writeConfig(const domain::Instance& in) const;

 private:
  std::shared_ptr<const Installations> known_;
};

// The text of the managed redis.conf.
[[nodiscard]] std::string ConfigText(const domain::Instance& in);
// The user's file (redis.user.conf), and its text when first made.
[[nodiscard]] std::string UserConfigPath(const domain::Instance& in);
[[nodiscard]] std::string UserConfigText(const domain::Instance& in);
// The keys that are the program's, whatever the user's file says.
[[nodiscard]] const std::vector<std::string>& ManagedKeys();
// The managed keys that the user's file `userText` sets to a value other than the managed
// one, each once.
[[nodiscard]] std::vector<std::string> ManagedKeysOverridden(const domain::Instance& in,
                                                             std::string_view userText);

// The file the server is started with: the user's file, relative to DataDir (the working
// folder).
[[nodiscard]] std::string ConfigArgument(const domain::Instance& in);
// The server's arguments: ConfigArgument, then "--include" and the managed redis.conf
// (relative to DataDir), which the server reads last.
[[nodiscard]] std::vector<std::string> ServerArgs(const domain::Instance& in);

// One command (in the wire format) to the server on 127.0.0.1:`port`, within `limit` in
// all (the connection itself within 300 ms): the start of its reply, "" when it closed the
// connection without one (as a shutdown does), nothing when it could not be reached or did
// not answer in time. With a password, an AUTH goes first and the reply holds both
// replies' first lines ("+OK\r\n+PONG\r\n"), or what came before the server closed the
// connection.
[[nodiscard]] std::optional<std::string> Exchange(
    int port, std::string_view command,
    std::chrono::milliseconds limit = std::chrono::milliseconds(300));
[[nodiscard]] std::optional<std::string> Exchange(
    int port, std::string_view password, std::string_view command,
    std::chrono::milliseconds limit = std::chrono::milliseconds(300));

// The password the managed redis.conf in `configDir` gives its server ("" for none or no
// file): what a server started from it asks for.
[[nodiscard]] std::string ConfiguredPassword(const std::string& configDir);

}  // namespace kelvarion::engines::redis
