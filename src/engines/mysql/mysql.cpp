/*
 * Runs MySQL instances: it writes the managed my.cnf and the user's option file, fills the data
 * folder with mysqld --initialize-insecure, and starts, probes and stops the server. Every tool
 * path (mysqld, mysql, mysqladmin) and the base folder come from the version's bin folder as
 * `known_` resolves it. Initialize writes the configuration before its mysqld run, because that
 * run reads the same --defaults-file and MYSQL_HOME as Start. ServerPID and Stop find the server
 * through the same marks, so they agree on which process belongs to the instance.
 */
#include "engines/mysql/mysql.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/files.h"
#include "engines/accounts.h"
#include "engines/env.h"
#include "engines/installations.h"
#include "engines/launch.h"
#include "engines/support.h"
#include "paths/paths.h"
#include "process/process.h"

namespace kelvarion::engines::mysql {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used by both the initialisation run and Start, so both read one and the same managed file.
std::string defaultsFile(const domain::Instance& inst) {
  return "--defaults-file=" + PathIn(inst.ConfigDir, "my.cnf");
}

// MYSQL_HOME points at the instance's config folder; Start passes the same value through ExtraEnv.
std::vector<std::string> serverEnv(const std::string& binDir, const domain::Instance& inst) {
  return PrepareEnv(binDir, {"MYSQL_HOME=" + inst.ConfigDir});
}

// The server's own record of its process id (the "pid-file" line of my.cnf).
std::string pidFile(const domain::Instance& inst) { return PathIn(inst.RunDir, "mysqld.pid"); }

// Built from the engine folder and the pid file, so ServerPID and Stop look for one and the same
// process.
process::ServerMarks marks(const Installations& known, const domain::Instance& inst) {
  return Marks(inst, known.EngineFolder(domain::kMySQL, inst.Version), pidFile(inst));
}

// How long a server asked to shut down gets to end before the forced kill.
constexpr std::chrono::milliseconds kStopTime{10000};

}  // namespace

// An empty baseDir leaves out the basedir line, so "datadir" directly follows "# Paths". The user
// file is included before [mysqld], so the keys written here come later. For port 3307 the
// fallback socket handed to SocketLine is /tmp/mysql-3307.sock.
std::string ConfigText(const domain::Instance& inst, const std::string& baseDir) {
  const std::string baseLine = baseDir.empty() ? "" : "basedir = " + baseDir + "\n";
  const std::string socketLine =
      SocketLine(inst.RunDir, "mysqld.sock", fmt::format("/tmp/mysql-{}.sock", inst.Port));
  return fmt::format(
      "# Kelvarion managed my.cnf: written anew at every start. Your own settings go in\n"
      "# my.user.cnf, read first, so that the keys below win.\n"
      "# Instance: {}\n"
      "\n"
      "!include {}\n"
      "\n"
      "[mysqld]\n"
      "# Network\n"
      "bind-address = 127.0.0.1\n"
      "port = {}\n"
      "\n"
      "# Paths\n"
      "{}datadir = {}\n"
      "pid-file = {}\n"
      "{}\n"
      "\n"
      "# Logging\n"
      "log-error = {}\n"
      "\n"
      "[client]\n"
      "port = {}\n",
      CommentText(inst.Name), UserOptionFilePath(inst), inst.Port, baseLine, inst.DataDir,
      pidFile(inst), socketLine, PathIn(inst.LogDir, "mysql.log"), inst.Port);
}

// The starting text of my.user.cnf, handed to WriteServerConfig together with the managed text.
std::string UserConfigText(const domain::Instance& inst) {
  return fmt::format(
      "# Your settings for the MySQL instance {}: Kelvarion made this file once and never\n"
      "# writes it again. The listen address, port, folders, socket, log and process id files\n"
      "# are Kelvarion's (my.cnf, read after this file): set here, they are reported in the\n"
      "# instance's log and not used.\n"
      "\n"
      "[mysqld]\n"
      "# Starting values, sized for a development machine\n"
      "general_log = 0\n"
      "innodb_buffer_pool_size = 64M\n"
      "max_connections = 50\n"
      "innodb_flush_log_at_trx_commit = 1\n"
      "character-set-server = utf8mb4\n"
      "collation-server = utf8mb4_unicode_ci\n",
      CommentText(inst.Name));
}

domain::ConnectionDetails Adapter::ConnectionDetails(const domain::Instance& inst) const {
  return {
      "127.0.0.1",
      inst.Port,
      "root",
      inst.Password,
      "mysql",
      fmt::format("mysql://root{}@127.0.0.1:{}/mysql", UserInfoPassword(inst.Password), inst.Port)};
}

// A null `known` becomes an empty Installations, so `known_` is never null and the methods
// dereference it unchecked.
Adapter::Adapter(std::shared_ptr<const Installations> known)
    : known_(known ? std::move(known) : std::make_shared<const Installations>()) {}

base::Result<std::string> Adapter::binExe(const std::string& version,
                                          const std::string& tool) const {
  // A version with no bin folder fails here with that folder's error; otherwise Executable
  // resolves the tool's path in that folder.
  auto dir = known_->BinFolder(domain::kMySQL, version);
  if (!dir) return base::Fail(dir.error());
  return known_->Executable(domain::kMySQL, version, ToolIn(*dir, tool));
}

base::Result<std::string> Adapter::engineBaseDir(const std::string& version) const {
  auto dir = known_->BinFolder(domain::kMySQL, version);
  if (!dir) return base::Fail(dir.error());
  return BaseDirOf(*dir);
}

base::Status Adapter::Initialize(const domain::Instance& inst) const {
  // mysqld fills a folder beside the data folder, which takes the data folder's name only
  // once the initialisation is complete: a data folder that holds anything is initialised,
  // and only the side folder marks a run cut short (this program killed meanwhile), which
  // is redone from the start. Its mysqld may still be running, unowned: it is ended first.
  if (HoldsData(inst.DataDir)) return base::Ok();
  // A live server of this instance may be using the data folder, so the run is refused instead of
  // rebuilt.
  if (const int running = ServerPID(inst); running > 0)
    return base::Fail(base::Errorf("already running (pid {})", running));
  // For a data folder /x/data, the work goes on in /x/data.init.
  const std::string building = inst.DataDir + ".init";
  const std::string engineDir = known_->EngineFolder(domain::kMySQL, inst.Version);
  EndToolsOn(engineDir, building);
  std::error_code ec;
  // The error code is ignored: a missing folder is fine, and a non-empty one survives this call.
  fs::remove(inst.DataDir, ec);  // an empty folder only
  fs::remove_all(building, ec);
  // Made 0750, unlike the 0700 of the config, log and run folders below.
  if (auto made = MkdirAll(building, 0750); !made)
    return base::Fail(base::Wrap(made.error(), "mkdir data dir"));
  for (const std::string* dir : {&inst.ConfigDir, &inst.LogDir, &inst.RunDir}) {
    if (auto made = MkdirAll(*dir, 0700); !made)
      return base::Fail(base::Wrap(made.error(), "mkdir " + *dir));
  }
  auto mysqld = binExe(inst.Version, "mysqld");
  if (!mysqld) {
    fs::remove_all(building, ec);
    return base::Fail(mysqld.error());
  }
  // mysqld reads the managed my.cnf on the next run, so the file has to exist first.
  if (auto written = writeConfig(inst); !written) return written;

  process::Command cmd =
      Command(DirOf(*mysqld), *mysqld,
              {defaultsFile(inst), "--datadir=" + building, "--initialize-insecure"});
  cmd.Env = serverEnv(DirOf(*mysqld), inst);
  process::Output out = process::RunCapture(cmd);
  if (!out.Status) {
    fs::remove_all(building, ec);
    return base::Fail(base::Errorf("mysqld --initialize-insecure failed: {}\n{}",
                                   out.Status.error().message(), out.Text));
  }
  // The rename makes the folder count as initialised. On failure the side folder is removed, so
  // the next try starts clean.
  if (::rename(building.c_str(), inst.DataDir.c_str()) != 0) {
    const int err = errno;
    fs::remove_all(building, ec);
    return base::Fail(base::Errorf("rename {}: {}", building, base::ErrnoText(err)));
  }
  return base::Ok();
}

// A failed base-folder lookup still writes the file, only without the basedir line.
base::Status Adapter::writeConfig(const domain::Instance& inst) const {
  auto base = engineBaseDir(inst.Version);
  return WriteServerConfig(inst, ConfigText(inst, base.value_or("")), UserConfigText(inst));
}

base::Status Adapter::ApplyPassword(const domain::Instance& inst) const {
  return ChangeAccountsPassword(inst, binExe(inst.Version, "mysql"));
}

base::Status Adapter::WriteConfig(const domain::Instance& inst) const { return writeConfig(inst); }

std::optional<UserLayer> Adapter::Layer(const domain::Instance& inst) const {
  return UserLayer{
      UserOptionFilePath(inst),
      ConfigSyntax::kOptionFile,
      OptionFileManagedKeys(),
      {"max_connections", "innodb_buffer_pool_size", "sql_mode", "character_set_server"}};
}

// The changes and the pid are not used: mysqld checks the managed text and the user's file with
// --validate-config.
base::Status Adapter::CheckSettings(const domain::Instance& inst,
                                    const std::vector<SettingChange>& changes, int pid) const {
  (void)changes;
  (void)pid;
  auto server = binExe(inst.Version, "mysqld");
  if (!server) return base::Fail(server.error());
  return CheckOptionFiles(inst, *server, ConfigText(inst, engineBaseDir(inst.Version).value_or("")),
                          {"--validate-config"});
}

base::Result<ProcessHandle> Adapter::Start(const domain::Instance& inst) const {
  // Initialized is read once, when Start builds these options. The Server lambda captures `inst`
  // by reference, so it must run within this call.
  return LaunchServer(*this, inst,
                      {.Engine = "mysql",
                       .ConfigOf = "mysql",
                       .Initialized = HoldsData(inst.DataDir),
                       .Server = [&] { return binExe(inst.Version, "mysqld"); },
                       .ServerName = "mysqld",
                       .Args = ServerArgs(inst, defaultsFile(inst)),
                       .ExtraEnv = {"MYSQL_HOME=" + inst.ConfigDir},
                       .Log = PathIn(inst.LogDir, "stdout.log")});
}

int Adapter::ServerPID(const domain::Instance& inst) const {
  return process::FindServer(marks(*known_, inst), inst.PID);
}

// The port comes from AdminShutdown as the lambda's argument, not from inst.Port, so the shutdown
// goes to whichever port AdminShutdown chooses.
base::Status Adapter::Stop(const domain::Instance& inst) const {
  return AdminShutdown(
      inst, marks(*known_, inst), binExe(inst.Version, "mysqladmin"),
      [&inst](int port) {
        return AdminArgs(inst,
                         {"-u", "root", "-h", "127.0.0.1", "-P", std::to_string(port), "shutdown"});
      },
      kStopTime);
}

// Any process that accepts a TCP connection on the port within 300 ms counts as running, whether
// or not it is this instance's server.
bool Adapter::IsRunning(const domain::Instance& inst) const {
  return ports::TCPProbe(inst.Port, 300ms);
}

}  // namespace kelvarion::engines::mysql
