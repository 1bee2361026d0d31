/*
 * Implements the MariaDB adapter. It writes a managed my.cnf that includes the user's option file
 * first, and finds tools in the version's bin folder, falling back to the older mysql-named tools.
 * It also initialises, starts, stops and probes instances. Initialisation builds the data in
 * "<data>.init" through the install tool, or, when that is missing or fails, through a bootstrap
 * server run fed the engine's SQL scripts; the folder is then renamed into place. Every folder
 * lookup goes through the shared Installations, so installed and downloaded versions take the same
 * paths.
 */
#include "engines/mariadb/mariadb.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/strings.h"
#include "engines/accounts.h"
#include "engines/env.h"
#include "engines/installations.h"
#include "engines/launch.h"
#include "engines/support.h"
#include "engines/template.h"
#include "paths/paths.h"
#include "process/process.h"

namespace kelvarion::engines::mariadb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plugins are looked up at <base>/lib/plugin. An empty base or a missing folder gives "", which
// both ConfigText and the bootstrap run take as no plugin-dir setting.
std::string pluginDir(const std::string& baseDir) {
  if (baseDir.empty()) return "";
  const std::string dir = (fs::path(baseDir) / "lib" / "plugin").string();
  std::error_code ec;
  return fs::is_directory(dir, ec) ? dir : "";
}

// The server's own record of its process id (the "pid-file" line of my.cnf).
std::string pidFile(const domain::Instance& inst) { return PathIn(inst.RunDir, "mariadbd.pid"); }

// The engine folder is empty when a system version's installation is no longer found.
process::ServerMarks marks(const Installations& known, const domain::Instance& inst) {
  return Marks(inst, known.EngineFolder(domain::kMariaDB, inst.Version), pidFile(inst));
}

// How long a server asked to shut down gets to end before the forced kill.
constexpr std::chrono::milliseconds kStopTime{10000};

}  // namespace

std::string ConfigText(const domain::Instance& inst, const std::string& baseDir) {
  // The socket is named in the run folder, with a port-keyed fallback; port 3307 gives
  // "/tmp/mariadb-3307.sock".
  const std::string socketLine =
      SocketLine(inst.RunDir, "mariadbd.sock", fmt::format("/tmp/mariadb-{}.sock", inst.Port));
  const std::string plugin = pluginDir(baseDir);
  const std::string pluginLine = plugin.empty() ? "" : "plugin-dir = " + plugin + "\n";
  std::string messagesLine;
  // The messages folder is named only when its english/errmsg.sys is present. An empty base, or a
  // share folder without that file, leaves the line out.
  if (!baseDir.empty()) {
    const std::string share = findShareDir(baseDir);
    if (Exists(PathIn(PathIn(share, "english"), "errmsg.sys")))
      messagesLine = "lc-messages-dir = " + share + "\n";
  }
  // The user file is included before [mariadbd], so the keys written after it are read later.
  // [mysqld] repeats the address, port and folders for readers of that group, and [client] points
  // tools at the same port and socket.
  return fmt::format(
      "# Kelvarion managed MariaDB configuration: written anew at every start. Your own\n"
      "# settings go in my.user.cnf, read first, so that the keys below win.\n"
      "# Instance: {name}\n"
      "\n"
      "!include {user}\n"
      "\n"
      "[mariadbd]\n"
      "bind-address = 127.0.0.1\n"
      "port = {port}\n"
      "basedir = {base}\n"
      "datadir = {data}\n"
      "pid-file = {pid}\n"
      "{socket}\n"
      "{plugin}\n"
      "{messages}\n"
      "log-error = {log}\n"
      "\n"
      "[mysqld]\n"
      "bind-address = 127.0.0.1\n"
      "port = {port}\n"
      "basedir = {base}\n"
      "datadir = {data}\n"
      "\n"
      "[client]\n"
      "port = {port}\n"
      "{socket}\n",
      fmt::arg("name", CommentText(inst.Name)), fmt::arg("port", inst.Port),
      fmt::arg("base", baseDir), fmt::arg("data", inst.DataDir), fmt::arg("pid", pidFile(inst)),
      fmt::arg("socket", socketLine), fmt::arg("plugin", pluginLine),
      fmt::arg("messages", messagesLine), fmt::arg("log", PathIn(inst.LogDir, "mariadb.log")),
      fmt::arg("user", UserOptionFilePath(inst)));
}

// Only the starting text of the user's file; Layer names the same path as the user layer.
std::string UserConfigText(const domain::Instance& inst) {
  return fmt::format(
      "# Your settings for the MariaDB instance {}: Kelvarion made this file once and never\n"
      "# writes it again. The listen address, port, folders, socket, log and process id files\n"
      "# are Kelvarion's (my.cnf, read after this file): set here, they are reported in the\n"
      "# instance's log and not used.\n"
      "\n"
      "[mariadbd]\n"
      "# Starting values, sized for a development machine\n"
      "innodb_buffer_pool_size = 64M\n"
      "max_connections = 50\n"
      "innodb_flush_log_at_trx_commit = 1\n"
      "character-set-server = utf8mb4\n"
      "collation-server = utf8mb4_unicode_ci\n",
      CommentText(inst.Name));
}

// Probes share, share/mariadb, share/mysql and scripts, in that order, for either system-tables
// script. When none holds one, share itself is returned, so a path always comes back.
std::string findShareDir(const std::string& baseDir) {
  const fs::path share = fs::path(baseDir) / "share";
  for (const fs::path& dir :
       {share, share / "mariadb", share / "mysql", fs::path(baseDir) / "scripts"}) {
    if (Exists((dir / "mariadb_system_tables.sql").string()) ||
        Exists((dir / "mysql_system_tables.sql").string())) {
      return dir.string();
    }
  }
  return share.string();
}

// Each group lists a newer file name before its older one. The first readable, non-empty file of a
// group is appended and the rest of that group skipped. A group with no file found is left out,
// and anyScript records whether any file was found at all.
BootstrapSQL buildBootstrapSQL(const std::string& shareDir) {
  static const std::vector<std::vector<const char*>> kGroups = {
      {"mariadb_system_tables.sql", "mysql_system_tables.sql"},
      {"mariadb_performance_tables.sql", "mysql_performance_tables.sql"},
      {"mariadb_system_tables_data.sql", "mysql_system_tables_data.sql"},
      {"fill_help_tables.sql"},
      {"maria_add_gis_sp_bootstrap.sql", "maria_add_gis_sp.sql"},
      {"mariadb_sys_schema.sql", "mysql_sys_schema.sql"},
  };
  BootstrapSQL sql;
  // The scripts' statements follow a USE of the mysql database, so they run with it as the current
  // database.
  sql.text =
      "CREATE DATABASE IF NOT EXISTS mysql;\n"
      "USE mysql;\n"
      "SET @auth_root_socket=NULL;\n"
      "CREATE DATABASE IF NOT EXISTS mariadb;\n";
  for (const auto& group : kGroups) {
    for (const char* name : group) {
      auto script = base::ReadFile(PathIn(shareDir, name));
      if (!script || script->empty()) continue;
      sql.text += *script + "\n";
      sql.anyScript = true;
      break;
    }
  }
  return sql;
}

// Clients sign in as root over TCP on the instance's port, to the mysql database. The URL carries
// the password in its user part through UserInfoPassword.
domain::ConnectionDetails Adapter::ConnectionDetails(const domain::Instance& inst) const {
  return {
      "127.0.0.1",
      inst.Port,
      "root",
      inst.Password,
      "mysql",
      fmt::format("mysql://root{}@127.0.0.1:{}/mysql", UserInfoPassword(inst.Password), inst.Port)};
}

// A null holder is replaced by an empty Installations, so known_ is never null; it then finds only
// downloaded versions.
Adapter::Adapter(std::shared_ptr<const Installations> known)
    : known_(known ? std::move(known) : std::make_shared<const Installations>()) {}

base::Result<std::string> Adapter::binExe(const std::string& version,
                                          const std::string& tool) const {
  static const std::map<std::string, std::string> kOlderName = {
      {"mariadbd", "mysqld"},
      {"mariadb-install-db", "mysql_install_db"},
      {"mariadb-admin", "mysqladmin"},
      {"mariadb-upgrade", "mysql_upgrade"},
      {"mariadb", "mysql"}};
  auto dir = known_->BinFolder(domain::kMariaDB, version);
  if (!dir) return base::Fail(dir.error());
  std::string exe = ToolIn(*dir, tool);
  // For "mariadbd", the bin folder's mariadbd is used unless it is missing and mysqld exists
  // there. A tool with no older name is taken as given, and the chosen path, found or not, goes
  // through Executable's folder check.
  if (auto older = kOlderName.find(tool); !Exists(exe) && older != kOlderName.end()) {
    if (const std::string second = ToolIn(*dir, older->second); Exists(second)) exe = second;
  }
  return known_->Executable(domain::kMariaDB, version, exe);
}

base::Result<std::string> Adapter::engineBaseDir(const std::string& version) const {
  auto dir = known_->BinFolder(domain::kMariaDB, version);
  if (!dir) return base::Fail(dir.error());
  // The base folder is derived from the bin folder, so a version without binaries fails here.
  return BaseDirOf(*dir);
}

base::Status Adapter::writeConfig(const domain::Instance& inst) const {
  auto base = engineBaseDir(inst.Version);
  // A version without binaries still gets a configuration, with an empty basedir and no plugin or
  // messages lines.
  return WriteServerConfig(inst, ConfigText(inst, base.value_or("")), UserConfigText(inst));
}

base::Status Adapter::ApplyPassword(const domain::Instance& inst) const {
  // The client lookup is passed on as a Result, so a failed lookup reaches ChangeAccountsPassword
  // as it is.
  return ChangeAccountsPassword(inst, binExe(inst.Version, "mariadb"));
}

base::Status Adapter::UpgradeData(const domain::Instance& inst) const {
  auto tool = binExe(inst.Version, "mariadb-upgrade");
  if (!tool) return base::Fail(base::Wrap(tool.error(), "upgrade the system tables"));
  // The tool runs the client and the table check found beside it, passing the sign-in on.
  process::Command cmd = Command(DirOf(*tool), *tool,
                                 AdminArgs(inst, {"--protocol=tcp", "-u", "root", "-h", "127.0.0.1",
                                                  "-P", std::to_string(inst.Port), "--silent"}));
  process::Output out = process::RunCapture(cmd);
  // A failure reports the tool's trimmed output together with the run's status message.
  if (!out.Status) {
    return base::Fail(base::Errorf("mariadb-upgrade failed: {} ({})", base::TrimSpace(out.Text),
                                   out.Status.error().message()));
  }
  return base::Ok();
}

base::Status Adapter::WriteConfig(const domain::Instance& inst) const { return writeConfig(inst); }

std::optional<UserLayer> Adapter::Layer(const domain::Instance& inst) const {
  // The user layer is the included option file in option-file syntax, given the managed keys and
  // four setting names.
  return UserLayer{
      UserOptionFilePath(inst),
      ConfigSyntax::kOptionFile,
      OptionFileManagedKeys(),
      {"max_connections", "innodb_buffer_pool_size", "sql_mode", "character_set_server"}};
}

base::Status Adapter::CheckSettings(const domain::Instance& inst,
                                    const std::vector<SettingChange>& changes, int pid) const {
  (void)changes;
  (void)pid;
  auto server = binExe(inst.Version, "mariadbd");
  if (!server) return base::Fail(server.error());
  // The server is run with --help --verbose against the option files and the configuration text as
  // it would be written now.
  return CheckOptionFiles(inst, *server, ConfigText(inst, engineBaseDir(inst.Version).value_or("")),
                          {"--help", "--verbose"});
}

namespace {

// Kept for the engine's upgrade tool, which reads it; it marks nothing for this program.
constexpr const char* kUpgradeInfo = "mariadb_upgrade_info";

base::Status writeUpgradeInfo(const domain::Instance& inst) {
  // The version followed by "-MariaDB", e.g. "11.4.2-MariaDB", written after either initialisation
  // path succeeds.
  return WriteTextFile(PathIn(inst.DataDir, kUpgradeInfo), inst.Version + "-MariaDB\n");
}

}  // namespace

base::Status Adapter::Initialize(const domain::Instance& inst) const {
  // The data folder is built beside its place and takes its name only once complete, so a
  // data folder that holds anything is initialised, whatever files inside it say (the
  // engine's upgrade tool may remove its own); only the side folder marks an
  // initialisation cut short.
  if (HoldsData(inst.DataDir)) return base::Ok();
  if (const int running = ServerPID(inst); running > 0)
    return base::Fail(base::Errorf("already running (pid {})", running));
  // For data "/d/inst" the build goes to "/d/inst.init", in the same parent, so the final rename
  // is a move within one folder.
  const std::string building = inst.DataDir + ".init";
  const std::string engineDir = known_->EngineFolder(domain::kMariaDB, inst.Version);
  // Cut short (this program killed meanwhile): the install run may still be busy with the
  // side folder, unowned. It is ended, and the folder built again from the start.
  EndToolsOn(engineDir, building);
  std::error_code ec;
  fs::remove(inst.DataDir, ec);  // an empty folder only
  // Clears whatever an earlier cut-short build left; errors are taken into ec and not checked.
  fs::remove_all(building, ec);
  if (auto made = MkdirAll(DirOf(building), 0750); !made)
    return base::Fail(base::Wrap(made.error(), "mkdir data dir"));
  for (const std::string* dir : {&inst.ConfigDir, &inst.LogDir, &inst.RunDir})
    (void)MkdirAll(*dir, 0700);
  // The bin folder, base folder and server path are all resolved before the configuration is
  // written or any tool runs.
  auto binDir = known_->BinFolder(domain::kMariaDB, inst.Version);
  if (!binDir) return base::Fail(binDir.error());
  auto baseDir = engineBaseDir(inst.Version);
  if (!baseDir) return base::Fail(baseDir.error());
  auto server = binExe(inst.Version, "mariadbd");
  if (!server) return base::Fail(server.error());
  if (auto written = writeConfig(inst); !written) return written;
  // The root accounts the install makes include one for this machine's name.
  char host[256] = {};
  (void)::gethostname(host, sizeof host - 1);
  // With host "devbox" the tag reads "root-normal-notest-devbox". A different host, version,
  // server path or engine folder gives a different key.
  const TemplateKey key{domain::kMariaDB, inst.Version, std::string("root-normal-notest-") + host,
                        *server, engineDir};
  // The instance's configuration serves the build; the command line names its folder.
  const auto install = [&](const std::string& dir) {
    // A copy differing only in DataDir, so the tools write into the side folder while the other
    // paths stay the instance's.
    domain::Instance into = inst;
    into.DataDir = dir;
    return initializeInto(into, *binDir, *baseDir, PathIn(inst.ConfigDir, "my.cnf"));
  };
  if (auto made = InitializeFromTemplate(key, building, 0750, install); !made) return made;
  // On a failed rename errno is saved before remove_all can change it. The side folder is then
  // removed, so the next Initialize starts from nothing.
  if (::rename(building.c_str(), inst.DataDir.c_str()) != 0) {
    const int err = errno;
    fs::remove_all(building, ec);
    return base::Fail(base::Errorf("rename {}: {}", building, base::ErrnoText(err)));
  }
  return base::Ok();
}

base::Status Adapter::initializeInto(const domain::Instance& inst, const std::string& binDir,
                                     const std::string& baseDir,
                                     const std::string& configPath) const {
  if (auto tool = binExe(inst.Version, "mariadb-install-db")) {
    // The install tool gets the managed my.cnf, the given data folder, normal root authentication
    // and no test database.
    process::Command cmd = Command(binDir, *tool,
                                   {"--defaults-file=" + configPath, "--datadir=" + inst.DataDir,
                                    "--auth-root-authentication-method=normal", "--skip-test-db",
                                    // Passed on to its server run, for the reason below.
                                    "--tmpdir=" + inst.RunDir});
    // Replaces the environment Command built with one that adds MYSQL_HOME pointing at the config
    // folder.
    cmd.Env = PrepareEnv(binDir, {"MYSQL_HOME=" + inst.ConfigDir});
    // Only the exit status decides; the captured output is dropped either way.
    if (process::RunCapture(cmd).Status) {
      return writeUpgradeInfo(inst);
    }
  }
  // The install tool is missing or failed: its output is of no use, and what it left in the
  // data folder does not keep the server's bootstrap run from working.
  return initializeWithBootstrap(inst, binDir, baseDir, configPath);
}

base::Status Adapter::initializeWithBootstrap(const domain::Instance& inst,
                                              const std::string& binDir, const std::string& baseDir,
                                              const std::string& configPath) const {
  auto server = binExe(inst.Version, "mariadbd");
  if (!server) return base::Fail(server.error());
  const std::string share = findShareDir(baseDir);
  BootstrapSQL sql = buildBootstrapSQL(share);
  // Without a single script found, the run ends here, before the server is started.
  if (!sql.anyScript)
    return base::Fail(base::Errorf("no MariaDB initialization SQL files found in {}", share));

  std::vector<std::string> args = {
      "--defaults-file=" + configPath, "--bootstrap", "--basedir=" + baseDir,
      "--datadir=" + inst.DataDir, "--log-warnings=0",
      "--enforce-storage-engine=", "--max_allowed_packet=8M", "--net_buffer_length=16K",
      // Temporary tables in the instance's own folder: a server
      // starting at the same time in a shared /tmp removes
      // another's temporary files as orphans.
      "--tmpdir=" + inst.RunDir};
  if (const std::string plugin = pluginDir(baseDir); !plugin.empty())
    args.push_back("--plugin-dir=" + plugin);
  process::Command cmd = Command(binDir, *server, std::move(args));
  cmd.Env = PrepareEnv(binDir, {"MYSQL_HOME=" + inst.ConfigDir});
  // The assembled SQL is passed to the bootstrap run as its input.
  process::Output out = process::RunCapture(cmd, sql.text);
  if (!out.Status) {
    std::error_code ec;
    // A failed bootstrap clears the folder the caller set as DataDir, which Initialize's install
    // sets to a folder of its own.
    fs::remove_all(inst.DataDir, ec);
    return base::Fail(base::Errorf("mariadbd --bootstrap failed: {}\n{}",
                                   out.Status.error().message(), out.Text));
  }
  return writeUpgradeInfo(inst);
}

base::Result<ProcessHandle> Adapter::Start(const domain::Instance& inst) const {
  // Initialized uses HoldsData, the same test Initialize uses. The Server lambda captures inst by
  // reference, which holds because LaunchServer calls it before returning.
  return LaunchServer(
      *this, inst,
      {.Engine = "mariadb",
       .ConfigOf = "mariadb",
       .Initialized = HoldsData(inst.DataDir),
       .Server = [&] { return binExe(inst.Version, "mariadbd"); },
       .ServerName = "mariadbd",
       .Args = ServerArgs(inst, "--defaults-file=" + PathIn(inst.ConfigDir, "my.cnf")),
       .ExtraEnv = {"MYSQL_HOME=" + inst.ConfigDir},
       .Log = PathIn(inst.LogDir, "stdout.log")});
}

int Adapter::ServerPID(const domain::Instance& inst) const {
  // A result above zero is what Initialize and LaunchServer take as a running server.
  return process::FindServer(marks(*known_, inst), inst.PID);
}

base::Status Adapter::Stop(const domain::Instance& inst) const {
  // Shutdown goes through mariadb-admin as root over TCP. AdminShutdown supplies the port to the
  // argument builder.
  return AdminShutdown(
      inst, marks(*known_, inst), binExe(inst.Version, "mariadb-admin"),
      [&inst](int port) {
        return AdminArgs(inst, {"--protocol=tcp", "-u", "root", "-h", "127.0.0.1", "-P",
                                std::to_string(port), "shutdown"});
      },
      kStopTime);
}

bool Adapter::IsRunning(const domain::Instance& inst) const {
  // True when something accepts a connection on the port within 300 ms; this test does not tie the
  // listener to this instance.
  return ports::TCPProbe(inst.Port, 300ms);
}

}  // namespace kelvarion::engines::mariadb
