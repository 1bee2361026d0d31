// The MySQL adapter: "mysqld --initialize-insecure" prepares the data folder (root without a
// password), "mysqld" reading the managed my.cnf is the server, a TCP connect is the health
// probe, and "mysqladmin shutdown" stops it. Server and initialisation runs get
// MYSQL_HOME=<ConfigDir>.
//
// Keeps no state but the installations it is handed: one object serves every instance from
// any thread (see engines/engine.h).
#pragma once

#include <memory>
#include <string>

#include "engines/engine.h"
#include "engines/installations.h"

namespace kelvarion::engines::mysql {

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
  [[nodiscard]] std::optional<UserLayer> Layer(const domain::Instance& in) const override;
  // The server's own check of my.cnf (and so of the user's file), --validate-config, which
  // starts nothing and fails on an unknown option or a bad value.
  [[nodiscard]] base::Status CheckSettings(const domain::Instance& in,
                                           const std::vector<SettingChange>& changes,
                                           int pid) const override;
  [[nodiscard]] base::Status ApplyPassword(const domain::Instance& in) const override;

  // The full path of an engine tool; the tool itself is not looked for.
  [[nodiscard]] base::Result<std::string> binExe(const std::string& version,
                                                 const std::string& tool) const;
  // The installation base: the parent of the programs' folder when that is called "bin".
  [[nodiscard]] base::Result<std::string> engineBaseDir(const std::string& version) const;
  [[nodiscard]] base::Status writeConfig(const domain::Instance& in) const;

 private:
  std::shared_ptr<const Installations> known_;
};

// The text of the managed my.cnf; `baseDir` empty leaves out the "basedir" line.
[[nodiscard]] std::string ConfigText(const domain::Instance& in, const std::string& baseDir);
// The text of the user's my.user.cnf when first made: the starting values.
[[nodiscard]] std::string UserConfigText(const domain::Instance& in);

}  // namespace kelvarion::engines::mysql
