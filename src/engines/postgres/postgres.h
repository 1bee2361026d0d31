// The PostgreSQL adapter: "initdb" creates the cluster (superuser "postgres", trust
// authentication, UTF8, no locale), "postgres" is the server reading the managed
// postgresql.conf in ConfigDir, the health probe is the server's own "ready" in its process
// file plus a connection to its port, "pg_ctl" stops the server. Connections over the
// network present the instance's password (SCRAM, from the managed pg_hba.conf); the
// program itself talks to the server over a socket only the instance's owner can reach, and
// there, after every start, gives the superusers "postgres" and "dev" (made when missing)
// the password.
//
// Keeps no state but the installations it is handed: one object serves every instance from
// any thread (see engines/engine.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engines/engine.h"
#include "engines/installations.h"

namespace kelvarion::engines::postgres {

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
  [[nodiscard]] std::optional<UserLayer> Layer(const domain::Instance& in) const override;
  // The server's own reading of the configuration ("postgres -C"), as a start would read it.
  [[nodiscard]] base::Status CheckSettings(const domain::Instance& in,
                                           const std::vector<SettingChange>& changes,
                                           int pid) const override;
  // The running server reads its files again; the keys it reports as waiting for a restart
  // (pending_restart).
  [[nodiscard]] base::Result<std::vector<std::string>> ApplySettings(
      const domain::Instance& in, const std::vector<SettingChange>& changes,
      int pid) const override;

  // Over the private socket, as the superuser, in `database`.
  [[nodiscard]] base::Result<std::vector<Extension>> Extensions(
      const domain::Instance& in, const std::string& database) const override;
  [[nodiscard]] base::Status SetExtension(const domain::Instance& in, const std::string& database,
                                          const std::string& name, bool enable) const override;

  // The full path of an engine tool; the tool itself is not looked for.
  [[nodiscard]] base::Result<std::string> binExe(const std::string& version,
                                                 const std::string& tool) const;
  [[nodiscard]] base::Status writeConfig(const domain::Instance& in) const;
  [[nodiscard]] bool tcpProbe(int port) const;

 private:
  std::shared_ptr<const Installations> known_;
};

// The folder of the server's private socket: the instance's run folder, or, where the
// socket's path would not fit a socket address there, /tmp/kelvarion-<uid>/<instance id>
// (made private to this user when the configuration is written).
[[nodiscard]] std::string SocketDir(const domain::Instance& in);

// The text of the managed postgresql.conf: the user's file (postgresql.user.conf) is
// taken in first, so that the keys after it win.
[[nodiscard]] std::string ConfigText(const domain::Instance& in);
// The user's file, and its text when first made: the starting values of every instance.
[[nodiscard]] std::string UserConfigPath(const domain::Instance& in);
[[nodiscard]] std::string UserConfigText(const domain::Instance& in);
// The keys that are the program's (lower case), whatever a user file says.
[[nodiscard]] const std::vector<std::string>& ManagedKeys();
// The server's arguments: the data folder, the managed file, and the managed keys that
// must win over postgresql.auto.conf as well.
[[nodiscard]] std::vector<std::string> ServerArgs(const domain::Instance& in);

// An SQL identifier in double quotes (a double quote in it doubled).
[[nodiscard]] std::string QuoteIdentifier(std::string_view name);

// A value in single quotes as PostgreSQL's configuration files read it: a quote is doubled,
// a backslash and the line-ending characters are escaped. Any path stays the same path.
[[nodiscard]] std::string QuoteConfigString(std::string_view value);

}  // namespace kelvarion::engines::postgres
