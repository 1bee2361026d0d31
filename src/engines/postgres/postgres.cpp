#include "engines/postgres/postgres.h"

#include <filesystem>
#include <thread>

#include "engines/env.h"
#include "engines/support.h"
#include "manifest/manifest.h"
#include "paths/paths.h"
#include "process/process.h"

namespace kelvarion::engines::postgres {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const BinLayout kLayout{{"postgres"}, {"bin", "pgsql/bin", ""}};


bool serverDownText(const std::string& out) {
  for (const char* s : {"not running", "No such process", "PID file", "does not exist"}) {
    if (out.find(s) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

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

std::string ConfigText(const domain::Instance& inst) {
  return fmt::format(
      "# Kelvarion managed postgresql.conf\n"
      "# Instance: {}\n"
      "\n"
      "listen_addresses = '127.0.0.1'\n"
      "port = {}\n"
      "\n"
      "# Data directory (managed by Kelvarion)\n"
      "data_directory = {}\n"
      "\n"
      "# Logging\n"
      "log_destination = 'stderr'\n"
      "logging_collector = off\n"
      "\n"
      "# Unix socket (macOS) or Windows named pipe\n"
      "unix_socket_directories = {}\n"
      "\n"
      "# Resource tuning for local dev\n"
      "max_connections = 50\n"
      "shared_buffers = 32MB\n"
      "work_mem = 4MB\n"
      "maintenance_work_mem = 64MB\n"
      "\n"
      "# Don't fsync aggressively on dev machine  \n"
      "fsync = on\n"
      "synchronous_commit = local\n",
      CommentText(inst.Name), inst.Port, QuoteConfigString(inst.DataDir), QuoteConfigString(""));
}

base::Result<std::vector<std::string>> Adapter::AvailableVersions() const {
  return manifest::EngineVersions(domain::kPostgreSQL);
}

domain::ConnectionDetails Adapter::ConnectionDetails(const domain::Instance& inst) const {
  return {"127.0.0.1",
          inst.Port,
          "postgres",
          "",
          "postgres",
          fmt::format("postgresql://{}@127.0.0.1:{}/{}", "postgres", inst.Port, "postgres")};
}

base::Result<std::string> Adapter::EngineBinPath(const std::string& version) const {
  return LocateBinDir(domain::kPostgreSQL, version, kLayout, " (download first)");
}

base::Result<std::string> Adapter::binExe(const std::string& version,
                                          const std::string& tool) const {
  auto dir = EngineBinPath(version);
  if (!dir) return base::Fail(dir.error());
  return EngineExecutable(domain::kPostgreSQL, version, PathIn(*dir, tool));
}

base::Status Adapter::Initialize(const domain::Instance& inst) const {
  if (Exists(PathIn(inst.DataDir, "PG_VERSION"))) return base::Ok();
  if (auto made = MkdirAll(inst.DataDir, 0700); !made)
    return base::Fail(base::Wrap(made.error(), "mkdir data dir"));
  auto initdb = binExe(inst.Version, "initdb");
  if (!initdb) return base::Fail(initdb.error());
  process::Command cmd = Command(
      DirOf(*initdb), *initdb,
      {"-D", inst.DataDir, "-U", "postgres", "-A", "trust", "--encoding=UTF8", "--no-locale"});
  process::Output out = process::RunCapture(cmd);
  if (!out.Status)
    return base::Fail(
        base::Errorf("initdb failed: {}\n{}", out.Status.error().message(), out.Text));
  return writeConfig(inst);
}

base::Status Adapter::writeConfig(const domain::Instance& inst) const {
  const struct {
    const std::string& dir;
    const char* context;
  } dirs[] = {{inst.ConfigDir, "mkdir config dir"},
              {inst.LogDir, "mkdir log dir"},
              {inst.RunDir, "mkdir run dir"}};
  for (const auto& d : dirs) {
    if (auto made = MkdirAll(d.dir, 0755); !made)
      return base::Fail(base::Wrap(made.error(), d.context));
  }
  return WriteTextFile(PathIn(inst.ConfigDir, "postgresql.conf"), ConfigText(inst));
}

base::Status Adapter::WriteConfig(const domain::Instance& inst) const { return writeConfig(inst); }

base::Result<ProcessHandle> Adapter::Start(const domain::Instance& inst) const {
  if (IsMissing(PathIn(inst.DataDir, "PG_VERSION"))) {
    if (auto init = Initialize(inst); !init)
      return base::Fail(base::Wrap(init.error(), "auto-initialize postgresql"));
  }
  if (auto written = writeConfig(inst); !written) {
    return base::Fail(base::Wrap(written.error(), "update postgres configuration"));
  }
  auto exe = binExe(inst.Version, "postgres");
  if (!exe) return base::Fail(exe.error());
  process::Command cmd =
      Command(DirOf(*exe), *exe,
              {"-D", inst.DataDir, "-c", "config_file=" + PathIn(inst.ConfigDir, "postgresql.conf")});
  auto log = process::OpenAppend(PathIn(inst.LogDir, "server.log"));
  if (!log) return base::Fail(base::Wrap(log.error(), "open log file"));
  auto pid = process::Launch(cmd, log->get());
  if (!pid) return base::Fail(base::Wrap(pid.error(), "start postgres"));
  try {
    // The task needs nothing of this object: adapters are stateless, so a fresh one serves.
    std::thread([inst] { Adapter().ensureRoles(inst); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the roles are not made; the server runs all the same.
  }
  return ProcessHandle{*pid};
}

void Adapter::ensureRoles(const domain::Instance& inst) const {
  for (int i = 0; i < 25; ++i) {
    std::this_thread::sleep_for(200ms);
    if (IsRunning(inst)) break;
  }
  if (!IsRunning(inst)) return;
  auto exe = binExe(inst.Version, "createuser");
  if (!exe) return;
  const std::string port = std::to_string(inst.Port);
  for (const auto& [as, role] : {std::pair{"dev", "postgres"}, std::pair{"postgres", "dev"}}) {
    (void)process::Run(
        Command(DirOf(*exe), *exe, {"-h", "127.0.0.1", "-p", port, "-U", as, "-s", role}));
  }
}

base::Status Adapter::Stop(const domain::Instance& inst) const {
  const std::string engineDir = paths::EnginePath(domain::kPostgreSQL, inst.Version);
  const std::string pidFile = PathIn(inst.DataDir, "postmaster.pid");
  std::error_code ec;
  auto pgCtl = binExe(inst.Version, "pg_ctl");
  if (!pgCtl) {
    if (!ForcedKill(inst, engineDir)) return base::Fail(pgCtl.error());
    fs::remove(pidFile, ec);
    return base::Ok();
  }
  process::Output out = process::RunCapture(
      Command(DirOf(*pgCtl), *pgCtl, {"stop", "-D", inst.DataDir, "-m", "fast", "-w"}));
  if (out.Status) return base::Ok();
  if (serverDownText(out.Text) || !IsRunning(inst)) {
    fs::remove(pidFile, ec);
    return base::Ok();
  }
  if (ForcedKill(inst, engineDir)) {
    fs::remove(pidFile, ec);
    return base::Ok();
  }
  return base::Fail(base::Errorf("pg_ctl stop: {} ({})", out.Text, out.Status.error().message()));
}

bool Adapter::IsRunning(const domain::Instance& inst) const {
  auto exe = binExe(inst.Version, "pg_isready");
  if (!exe) return tcpProbe(inst.Port);
  return process::Run(
             Command(DirOf(*exe), *exe, {"-h", "127.0.0.1", "-p", std::to_string(inst.Port)}))
      .has_value();
}

bool Adapter::tcpProbe(int port) const { return TCPProbe(port, 500ms); }

domain::EngineType Adapter::Type() const { return domain::kPostgreSQL; }

base::Status Adapter::ValidatePort(int port) const { return engines::ValidatePort(port); }

}  // namespace kelvarion::engines::postgres
