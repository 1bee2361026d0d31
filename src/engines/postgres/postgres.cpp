#include "engines/postgres/postgres.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/quote.h"
#include "base/strings.h"
#include "engines/env.h"
#include "engines/installations.h"
#include "engines/launch.h"
#include "engines/postgres/wire.h"
#include "engines/support.h"
#include "engines/template.h"
#include "engines/user_config.h"
#include "paths/paths.h"
#include "process/process.h"

namespace kelvarion::engines::postgres {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where initdb builds a new cluster: the data folder appears only once it is complete.
constexpr std::string_view kInitSuffix = ".init";

std::string pidFile(const domain::Instance& inst) { return PathIn(inst.DataDir, "postmaster.pid"); }

process::ServerMarks marks(const Installations& known, const domain::Instance& inst) {
  return Marks(inst, known.EngineFolder(domain::kPostgreSQL, inst.Version), pidFile(inst));
}

// Whether a live server has its process file in the data folder and says there that it is
// not ready yet (or no longer): "starting" or "stopping" on line 8, or no such line yet.
bool notReadyYet(const domain::Instance& inst) {
  auto text = base::ReadFile(pidFile(inst));
  if (!text || !process::Alive(process::ReadPidFile(pidFile(inst)))) return false;
  size_t at = 0;
  for (int line = 1; line < 8 && at != std::string::npos; ++line) {
    at = text->find('\n', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return true;
  std::string state = text->substr(at, text->find('\n', at) - at);
  while (!state.empty() && state.back() == ' ') state.pop_back();
  return state != "ready" && state != "standby";
}

// Removes the server's process file unless it names a live process: a live server's file
// is what keeps a second server off the same data folder.
void removeStalePidFile(const domain::Instance& inst) {
  const int pid = process::ReadPidFile(pidFile(inst));
  if (pid > 0 && process::Alive(pid)) return;
  std::error_code ec;
  fs::remove(pidFile(inst), ec);
}

// The private socket's file name in its folder.
std::string socketFile(const domain::Instance& inst) {
  return ".s.PGSQL." + std::to_string(inst.Port);
}

// A folder of this user's alone, made when missing: whatever else stands there (another
// user's folder, a link, one open to others) is refused, since a socket in it would let
// its owner in without a password.
base::Status makePrivateFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail(base::Errorf("mkdir {}: {}", dir, base::ErrnoText(errno)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return base::Fail(base::Errorf("socket folder {} is not private to this user", dir));
  }
  return base::Ok();
}

// A string constant of SQL (standard strings: only the quote is special).
std::string sqlLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

const char* const kHbaText =
    "# Kelvarion managed pg_hba.conf\n"
    "# Over the network every connection presents the instance's password; the socket in the\n"
    "# instance's own folder, which only its owner can reach, needs none.\n"
    "\n"
    "local   all   all                  trust\n"
    "host    all   all   127.0.0.1/32   scram-sha-256\n";

}  // namespace

std::string SocketDir(const domain::Instance& inst) {
  constexpr size_t kMax = sizeof(sockaddr_un{}.sun_path) - 1;
  if (PathIn(inst.RunDir, socketFile(inst)).size() <= kMax) return inst.RunDir;
  return fmt::format("/tmp/kelvarion-{}/{}", ::geteuid(), inst.ID);
}

std::string QuoteConfigString(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    switch (c) {
      case '\'':
        out += "''";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out + "'";
}

std::string UserConfigPath(const domain::Instance& inst) {
  return PathIn(inst.ConfigDir, "postgresql.user.conf");
}

const std::vector<std::string>& ManagedKeys() {
  static const std::vector<std::string> keys = {"listen_addresses",
                                                "port",
                                                "data_directory",
                                                "config_file",
                                                "hba_file",
                                                "ident_file",
                                                "external_pid_file",
                                                "log_destination",
                                                "logging_collector",
                                                "password_encryption",
                                                "unix_socket_directories",
                                                "unix_socket_permissions",
                                                "unix_socket_group"};
  return keys;
}

std::vector<std::string> ServerArgs(const domain::Instance& inst) {
  // Given on the command line, these win over every file, postgresql.auto.conf (where
  // ALTER SYSTEM writes, read after the managed file) included. The socket folder is one
  // element of a list that the server splits at commas and trims: in double quotes when
  // that would change it (as rarely as possible, since the quotes are then part of the
  // value the server shows).
  std::string socketDir = SocketDir(inst);
  if (socketDir.find_first_of(",\"") != std::string::npos || socketDir.front() == ' ' ||
      socketDir.back() == ' ') {
    std::string quoted = "\"";
    for (char c : socketDir) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    socketDir = quoted + '"';
  }
  return {"-D", inst.DataDir,
          "-c", "config_file=" + PathIn(inst.ConfigDir, "postgresql.conf"),
          "-c", "listen_addresses=127.0.0.1",
          "-c", fmt::format("port={}", inst.Port),
          "-c", "hba_file=" + PathIn(inst.ConfigDir, "pg_hba.conf"),
          "-c", "unix_socket_directories=" + socketDir,
          "-c", "unix_socket_permissions=0700",
          "-c", "logging_collector=off",
          "-c", "log_destination=stderr",
          "-c", "password_encryption=scram-sha-256"};
}

std::string ConfigText(const domain::Instance& inst) {
  return fmt::format(
      "# Kelvarion managed postgresql.conf: written anew at every start. Your own settings\n"
      "# go in postgresql.user.conf beside it (or through ALTER SYSTEM); the keys below are\n"
      "# Kelvarion's and win over both.\n"
      "# Instance: {}\n"
      "\n"
      "include_if_exists = {}\n"
      "\n"
      "listen_addresses = '127.0.0.1'\n"
      "port = {}\n"
      "\n"
      "# Data directory (managed by Kelvarion)\n"
      "data_directory = {}\n"
      "\n"
      "# Logging: the server's standard error, which Kelvarion keeps in the instance's log\n"
      "log_destination = 'stderr'\n"
      "logging_collector = off\n"
      "\n"
      "# Who may connect: the managed pg_hba.conf asks for the password over the network;\n"
      "# the socket, for this program's own use, is open to the instance's owner alone\n"
      "hba_file = {}\n"
      "password_encryption = 'scram-sha-256'\n"
      "unix_socket_directories = {}\n"
      "unix_socket_permissions = 0700\n",
      CommentText(inst.Name), QuoteConfigString(UserConfigPath(inst)), inst.Port,
      QuoteConfigString(inst.DataDir), QuoteConfigString(PathIn(inst.ConfigDir, "pg_hba.conf")),
      QuoteConfigString(SocketDir(inst)));
}

std::string UserConfigText(const domain::Instance& inst) {
  return fmt::format(
      "# Your settings for the PostgreSQL instance {}: Kelvarion made this file once and\n"
      "# never writes it again. One \"name = value\" a line; a later line wins. Settings made\n"
      "# with ALTER SYSTEM (postgresql.auto.conf in the data folder) win over these.\n"
      "# The listen address, port, folders, sockets and authentication are Kelvarion's\n"
      "# (postgresql.conf): set here, they are reported in the instance's log and not used.\n"
      "\n"
      "# Starting values, sized for a development machine\n"
      "max_connections = 50\n"
      "shared_buffers = 32MB\n"
      "work_mem = 4MB\n"
      "maintenance_work_mem = 64MB\n"
      "\n"
      "# A commit waits for its write to reach the disk (there is no standby to wait for)\n"
      "fsync = on\n"
      "synchronous_commit = local\n",
      CommentText(inst.Name));
}

domain::ConnectionDetails Adapter::ConnectionDetails(const domain::Instance& inst) const {
  return {"127.0.0.1",
          inst.Port,
          "postgres",
          inst.Password,
          "postgres",
          fmt::format("postgresql://postgres{}@127.0.0.1:{}/postgres",
                      UserInfoPassword(inst.Password), inst.Port)};
}

Adapter::Adapter(std::shared_ptr<const Installations> known)
    : known_(known ? std::move(known) : std::make_shared<const Installations>()) {}

base::Result<std::string> Adapter::binExe(const std::string& version,
                                          const std::string& tool) const {
  auto dir = known_->BinFolder(domain::kPostgreSQL, version);
  if (!dir) return base::Fail(dir.error());
  return known_->Executable(domain::kPostgreSQL, version, ToolIn(*dir, tool));
}

base::Status Adapter::Initialize(const domain::Instance& inst) const {
  if (Exists(PathIn(inst.DataDir, "PG_VERSION"))) return base::Ok();
  // The cluster is made in a folder beside the data folder, which takes the data folder's
  // name only once the cluster is complete: a cluster cut short (this program killed
  // meanwhile) is never taken for a working one, and is built again from the start. Its
  // initdb may still be running, unowned: it is ended first.
  const std::string building = inst.DataDir + std::string(kInitSuffix);
  const std::string engineDir = known_->EngineFolder(domain::kPostgreSQL, inst.Version);
  std::error_code ec;
  // Files of someone else's in the data folder are never replaced.
  if (fs::is_directory(inst.DataDir, ec) && !fs::is_empty(inst.DataDir, ec)) {
    return base::Fail(base::Errorf("initdb failed: data directory {} exists but is not empty\n",
                                   base::Quote(inst.DataDir)));
  }
  EndToolsOn(engineDir, building);
  fs::remove_all(building, ec);
  if (auto made = MkdirAll(DirOf(building), 0700); !made)
    return base::Fail(base::Wrap(made.error(), "mkdir data dir"));
  auto initdb = binExe(inst.Version, "initdb");
  if (!initdb) return base::Fail(initdb.error());
  auto server = binExe(inst.Version, "postgres");
  if (!server) return base::Fail(server.error());
  // Every cluster is made alike, so one made once per engine build serves as the copy.
  const TemplateKey key{domain::kPostgreSQL, inst.Version, "postgres-trust-UTF8-nolocale", *server,
                        engineDir};
  const auto runInitdb = [&](const std::string& dir) -> base::Status {
    process::Output out = process::RunCapture(
        Command(DirOf(*initdb), *initdb,
                {"-D", dir, "-U", "postgres", "-A", "trust", "--encoding=UTF8", "--no-locale"}));
    if (!out.Status)
      return base::Fail(
          base::Errorf("initdb failed: {}\n{}", out.Status.error().message(), out.Text));
    return base::Ok();
  };
  if (auto made = InitializeFromTemplate(key, building, 0700, runInitdb); !made) return made;
  fs::remove(inst.DataDir, ec);  // an empty folder only
  if (::rename(building.c_str(), inst.DataDir.c_str()) != 0) {
    const int err = errno;
    fs::remove_all(building, ec);
    return base::Fail(
        base::Errorf("initdb failed: rename {}: {}\n", building, base::ErrnoText(err)));
  }
  return writeConfig(inst);
}

base::Status Adapter::writeConfig(const domain::Instance& inst) const {
  if (const std::string dir = SocketDir(inst); dir != inst.RunDir) {
    if (auto st = makePrivateFolder(DirOf(dir)); !st) return st;
    if (auto st = makePrivateFolder(dir); !st) return st;
  }
  if (auto st = WriteManagedConfig(inst, {&inst.ConfigDir, &inst.LogDir, &inst.RunDir},
                                   "pg_hba.conf", kHbaText);
      !st) {
    return st;
  }
  if (auto st = CreateUserFile(UserConfigPath(inst), UserConfigText(inst)); !st) return st;
  if (auto st = WriteTextFile(PathIn(inst.ConfigDir, "postgresql.conf"), ConfigText(inst)); !st)
    return st;
  // ALTER SYSTEM's file is the user's too: a managed key there is as powerless.
  for (const std::string& file :
       {UserConfigPath(inst), PathIn(inst.DataDir, "postgresql.auto.conf")}) {
    if (auto text = base::ReadFile(file)) {
      ReportManagedKeys(inst, fs::path(file).filename().string(),
                        ManagedKeysSet(ParseSettings(*text, ConfigSyntax::kPostgres), ManagedKeys(),
                                       ConfigSyntax::kPostgres));
    }
  }
  return base::Ok();
}

base::Status Adapter::WriteConfig(const domain::Instance& inst) const { return writeConfig(inst); }

base::Result<ProcessHandle> Adapter::Start(const domain::Instance& inst) const {
  auto launched = LaunchServer(*this, inst,
                               {.Engine = "postgresql",
                                .ConfigOf = "postgres",
                                .Initialized = !IsMissing(PathIn(inst.DataDir, "PG_VERSION")),
                                .Server = [&] { return binExe(inst.Version, "postgres"); },
                                .ServerName = "postgres",
                                .Args = ServerArgs(inst),
                                .Log = PathIn(inst.LogDir, "server.log"),
                                .LogContext = "open log file"});
  return launched;
}

base::Status Adapter::ApplyPassword(const domain::Instance& inst) const {
  if (inst.Password.empty()) return base::Fail("the instance has no password");
  // Over the private socket, as the cluster's own superuser. Statement logging is turned off
  // for the session first (the setting reaches only statements sent after it), and the
  // server is handed verifiers, never the password.
  const std::vector<std::string> queries = {
      "SET log_statement = 'none'; SET log_min_duration_statement = -1; "
      "SET log_min_error_statement = 'panic'",
      fmt::format("ALTER ROLE postgres PASSWORD {0}; "
                  "DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'dev') THEN "
                  "CREATE ROLE dev SUPERUSER LOGIN; END IF; END$$; "
                  "ALTER ROLE dev PASSWORD {1}",
                  sqlLiteral(ScramVerifier(inst.Password)),
                  sqlLiteral(ScramVerifier(inst.Password)))};
  if (auto st = RunQueries(PathIn(SocketDir(inst), socketFile(inst)), "postgres", queries); !st)
    return base::Fail(base::Wrap(st.error(), "set the password"));
  return base::Ok();
}

std::optional<UserLayer> Adapter::Layer(const domain::Instance& inst) const {
  return UserLayer{UserConfigPath(inst),
                   ConfigSyntax::kPostgres,
                   ManagedKeys(),
                   {"max_connections", "shared_buffers", "work_mem", "log_statement",
                    "log_min_duration_statement", "shared_preload_libraries", "timezone"}};
}

base::Status Adapter::CheckSettings(const domain::Instance& inst,
                                    const std::vector<SettingChange>& changes, int pid) const {
  (void)changes;
  (void)pid;
  auto server = binExe(inst.Version, "postgres");
  if (!server) return base::Fail(server.error());
  // Asked for one value, the server reads every configuration file as a start would, and
  // names what it cannot take; it starts nothing (also beside a running server).
  std::vector<std::string> args = ServerArgs(inst);
  args.insert(args.end(), {"-C", "port"});
  process::Output out = process::RunCapture(Command(DirOf(*server), *server, args));
  if (!out.Status)
    return base::Fail("the server refuses the settings: " + base::TrimSpace(out.Text));
  return base::Ok();
}

base::Result<std::vector<std::string>> Adapter::ApplySettings(
    const domain::Instance& inst, const std::vector<SettingChange>& changes, int pid) const {
  (void)changes;
  (void)pid;
  const std::string socket = PathIn(SocketDir(inst), socketFile(inst));
  const auto query = [&](const std::string& sql) -> base::Result<Rows> {
    const std::vector<std::string> q = {sql};
    return QueryRows(socket, "postgres", "postgres", q);
  };
  const auto loadTime = [&]() -> std::string {
    auto rows = query("SELECT pg_conf_load_time()::text");
    return rows && !rows->empty() && !rows->front().empty() ? rows->front().front() : "";
  };
  const std::string before = loadTime();
  if (auto st = query("SELECT pg_reload_conf()"); !st)
    return base::Fail(base::Wrap(st.error(), "reload the configuration"));
  // The server reads its files in the background; a session started once it has shows it.
  for (int i = 0; i < 100 && loadTime() == before; ++i) std::this_thread::sleep_for(50ms);
  auto rows = query("SELECT name FROM pg_settings WHERE pending_restart ORDER BY name");
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> pending;
  for (const auto& row : *rows) {
    if (!row.empty()) pending.push_back(row.front());
  }
  return pending;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + '"';
}

namespace {

// A database or extension name from outside: it travels in the protocol's start-up message
// (NUL-separated) or in double quotes, so only a NUL or another control character could do
// harm, and no name holds one.
base::Status checkName(std::string_view what, const std::string& name) {
  if (name.empty() || name.size() > 63 || base::HasControlCharacter(name))
    return base::Fail(fmt::format("invalid {} name {}", what, base::Quote(name)));
  return base::Ok();
}

}  // namespace

base::Result<std::vector<Extension>> Adapter::Extensions(const domain::Instance& inst,
                                                         const std::string& database) const {
  if (auto st = checkName("database", database); !st) return base::Fail(st.error());
  const std::vector<std::string> q = {
      "SELECT name, coalesce(default_version, ''), coalesce(installed_version, ''), "
      "coalesce(comment, '') FROM pg_available_extensions ORDER BY name"};
  auto rows = QueryRows(PathIn(SocketDir(inst), socketFile(inst)), "postgres", database, q);
  if (!rows) return base::Fail(rows.error());
  std::vector<Extension> out;
  for (auto& r : *rows) {
    if (r.size() == 4) out.push_back({r[0], r[1], r[2], r[3]});
  }
  return out;
}

base::Status Adapter::SetExtension(const domain::Instance& inst, const std::string& database,
                                   const std::string& name, bool enable) const {
  if (auto st = checkName("database", database); !st) return st;
  if (auto st = checkName("extension", name); !st) return st;
  const std::vector<std::string> q = {
      (enable ? "CREATE EXTENSION IF NOT EXISTS " : "DROP EXTENSION IF EXISTS ") +
      QuoteIdentifier(name)};
  auto rows = QueryRows(PathIn(SocketDir(inst), socketFile(inst)), "postgres", database, q);
  if (!rows) return base::Fail(rows.error());
  return base::Ok();
}

int Adapter::ServerPID(const domain::Instance& inst) const {
  return process::FindServer(marks(*known_, inst), inst.PID);
}

base::Status Adapter::Stop(const domain::Instance& inst) const {
  const process::ServerMarks m = marks(*known_, inst);
  const int pid = process::FindServer(m, inst.PID);
  if (pid == 0) {
    removeStalePidFile(inst);
    return base::Ok();
  }
  auto pgCtl = binExe(inst.Version, "pg_ctl");
  if (!pgCtl) {
    if (!AwaitStop(pid, m, 0ms)) return base::Fail(pgCtl.error());
    removeStalePidFile(inst);
    return base::Ok();
  }
  process::Output out = process::RunCapture(
      Command(DirOf(*pgCtl), *pgCtl, {"stop", "-D", inst.DataDir, "-m", "fast", "-w"}));
  // pg_ctl waited for the server's file to go; its process ends a moment later. A tool that
  // found no server, or failed otherwise, leaves ours to the forced kill.
  auto stopped = AwaitStop(pid, m, out.Status ? 5000ms : 0ms);
  if (!stopped) {
    if (out.Status) return stopped;
    return base::Fail(base::Errorf("pg_ctl stop: {} ({})", out.Text, out.Status.error().message()));
  }
  removeStalePidFile(inst);
  return base::Ok();
}

bool Adapter::IsRunning(const domain::Instance& inst) const {
  // The server writes into its process file when it accepts connections ("ready"): that is
  // what the engine's own start tool waits for. Asking over a connection instead would cost
  // a tool process and a server process each time (some 25 ms of a start), and one made
  // while the server starts up or shuts down leaves a FATAL line in its log. Whatever the
  // file says, the port must accept; without a live file the port alone answers.
  if (notReadyYet(inst)) return false;
  return tcpProbe(inst.Port);
}

bool Adapter::tcpProbe(int port) const { return ports::TCPProbe(port, 500ms); }

}  // namespace kelvarion::engines::postgres
