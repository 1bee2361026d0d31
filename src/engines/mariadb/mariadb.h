// The MariaDB adapter. Every tool is looked up under its "mariadb" name first and its older
// "mysql" name second ("mariadbd"/"mysqld", "mariadb-install-db"/"mysql_install_db",
// "mariadb-admin"/"mysqladmin"), so engine folders of either naming work. A data folder is
// initialised by the distribution's install tool when that works, else by feeding the
// distribution's SQL scripts to the server in bootstrap mode. The server reads the managed
// my.cnf; a TCP connect is the health probe; "mariadb-admin shutdown" stops it.
//
// Keeps no state but the installations it is handed: one object serves every instance from
// any thread (see engines/engine.h).
#pragma once

#include <memory>
#include <string>

#include "engines/engine.h"
#include "engines/installations.h"

namespace kelvarion::engines::mariadb {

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
  // The server's own reading of my.cnf (and so of the user's file) with --help --verbose,
  // which starts nothing and fails on an unknown option or a bad value.
  [[nodiscard]] base::Status CheckSettings(const domain::Instance& in,
                                           const std::vector<SettingChange>& changes,
                                           int pid) const override;
  [[nodiscard]] base::Status ApplyPassword(const domain::Instance& in) const override;
  // mariadb-upgrade of the instance's version, signed in like the program's other tools.
  [[nodiscard]] base::Status UpgradeData(const domain::Instance& in) const override;

  // The tool's path in the programs' folder; its older name's when only that exists; else
  // the path of the first name all the same (running it then fails).
  [[nodiscard]] base::Result<std::string> binExe(const std::string& version,
                                                 const std::string& tool) const;
  [[nodiscard]] base::Result<std::string> engineBaseDir(const std::string& version) const;
  [[nodiscard]] base::Status writeConfig(const domain::Instance& in) const;
  // Initialises the instance's data folder with the install tool, else with the server's
  // bootstrap run; `configPath` is the configuration the tools read.
  [[nodiscard]] base::Status initializeInto(const domain::Instance& in, const std::string& binDir,
                                            const std::string& baseDir,
                                            const std::string& configPath) const;
  // Initialises the data folder by running the server with --bootstrap on the
  // distribution's SQL scripts; removes the data folder when that fails.
  [[nodiscard]] base::Status initializeWithBootstrap(const domain::Instance& in,
                                                     const std::string& binDir,
                                                     const std::string& baseDir,
                                                     const std::string& configPath) const;

 private:
  std::shared_ptr<const Installations> known_;
};

// The folder of the distribution's SQL scripts: the first of <base>/share,
// <base>/share/mariadb, <base>/share/mysql, <base>/scripts holding a system-tables script;
// <base>/share when none does.
[[nodiscard]] std::string findShareDir(const std::string& baseDir);

struct BootstrapSQL {
  std::string text;
  bool anyScript = false;  // whether any script of the share folder was taken
};
// The text fed to the server in bootstrap mode: four set-up lines, then the first readable,
// non-empty script of each of the seven groups, each followed by a line feed.
[[nodiscard]] BootstrapSQL buildBootstrapSQL(const std::string& shareDir);

// The text of the managed my.cnf for the instance and base folder (may be empty).
[[nodiscard]] std::string ConfigText(const domain::Instance& in, const std::string& baseDir);
// The text of the user's my.user.cnf when first made: the starting values.
[[nodiscard]] std::string UserConfigText(const domain::Instance& in);

}  // namespace kelvarion::engines::mariadb
