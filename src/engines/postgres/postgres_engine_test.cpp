// The PostgreSQL adapter against real PostgreSQL builds from the engine mirror.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "engines/env.h"
#include "engines/postgres/postgres.h"
#include "process/process.h"
#include "support/engine_mirror.h"

namespace kelvarion::engines::postgres {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EngineMirror;
using testing::EngineSandbox;
using ::testing::HasSubstr;
using testing::ServerGuard;
using ::testing::StartsWith;

// A data root whose path holds a quote, a backslash and a blank, as a home folder may.
constexpr const char* kAwkwardRoot = "o'brien \\ data";

std::string configText(const domain::Instance& in, const std::string& quotedDataDir) {
  return "# Kelvarion managed postgresql.conf\n# Instance: " + in.Name +
         "\n\nlisten_addresses = '127.0.0.1'\nport = " + std::to_string(in.Port) +
         "\n\n# Data directory (managed by Kelvarion)\ndata_directory = " + quotedDataDir +
         "\n\n# Logging\nlog_destination = 'stderr'\nlogging_collector = off\n\n"
         "# Unix socket (macOS) or Windows named pipe\nunix_socket_directories = ''\n\n"
         "# Resource tuning for local dev\nmax_connections = 50\nshared_buffers = 32MB\nwork_mem = "
         "4MB\n"
         "maintenance_work_mem = 64MB\n\n# Don't fsync aggressively on dev machine  \nfsync = on\n"
         "synchronous_commit = local\n";
}

// Runs psql from the engine folder against the instance; the output, or the failure.
std::string psql(const fs::path& engine, const domain::Instance& in, const std::string& sql,
                 const std::string& user = "postgres") {
  const std::string bin = (engine / "bin").string();
  process::Output out =
      process::RunCapture(Command(bin, bin + "/psql",
                                  {"-h", "127.0.0.1", "-p", std::to_string(in.Port), "-U", user,
                                   "-d", "postgres", "-Atc", sql}));
  return out.Status ? out.Text : "failed: " + out.Status.error().message() + ": " + out.Text;
}

bool waitGone(int pid) {
  for (int i = 0; i < 200 && process::Alive(pid); ++i) std::this_thread::sleep_for(25ms);
  return !process::Alive(pid);
}

// A data root with one PostgreSQL version of the mirror unpacked.
template <class Base>
class PostgresFixture : public Base {
 protected:
  void Prepare(const std::string& version) {
    KELVARION_NEED_ENGINE_MIRROR(mirror_);
    auto engine = mirror_.Unpack(domain::kPostgreSQL, version, box_.EnginesRoot());
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = *engine;
  }

  EngineMirror mirror_;
  EngineSandbox box_{kAwkwardRoot};
  fs::path engine_;
  Adapter pg_;
};

class PostgresVersions : public PostgresFixture<::testing::TestWithParam<std::string>> {
 protected:
  void SetUp() override { Prepare(GetParam()); }
};

class Postgres : public PostgresFixture<::testing::Test> {
 protected:
  void SetUp() override { Prepare("16.4"); }
};

TEST_P(PostgresVersions, InitializeStartProbeRolesAndStop) {
  // A name that would load a library, were it written as a line of its own.
  domain::Instance in = box_.NewInstance(domain::kPostgreSQL, GetParam(),
                                         "pg\nshared_preload_libraries = 'not_there'");
  const std::string conf = in.ConfigDir + "/postgresql.conf";
  std::string quoted = "'";
  for (char c : in.DataDir)
    quoted += c == '\'' ? std::string("''") : c == '\\' ? std::string("\\\\") : std::string(1, c);
  quoted += "'";
  domain::Instance shown = in;
  shown.Name = "pg shared_preload_libraries = 'not_there'";

  ASSERT_TRUE(pg_.Initialize(in));
  EXPECT_TRUE(fs::exists(in.DataDir + "/PG_VERSION"));
  EXPECT_EQ(base::ReadFile(conf).value_or(""), configText(shown, quoted));

  // Initialised already: nothing is touched, not even the configuration.
  testing::WriteFile(conf, "hand edit\n");
  ASSERT_TRUE(pg_.Initialize(in));
  EXPECT_EQ(base::ReadFile(conf).value_or(""), "hand edit\n");

  ServerGuard server(pg_, in);
  ASSERT_TRUE(server.StartAndWait(30)) << base::ReadFile(in.LogDir + "/server.log").value_or("");
  EXPECT_EQ(base::ReadFile(conf).value_or(""), configText(shown, quoted)) << "Start writes it anew";
  EXPECT_TRUE(pg_.IsRunning(server.instance()));

  // The role task makes both superusers, whichever existed.
  std::string roles;
  for (int i = 0; i < 100; ++i) {
    roles = psql(
        engine_, in,
        "select rolname, rolsuper from pg_roles where rolname in ('postgres', 'dev') order by 1");
    if (roles == "dev|t\npostgres|t\n") break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(roles, "dev|t\npostgres|t\n");
  EXPECT_EQ(psql(engine_, in, "show data_directory", "dev"), in.DataDir + "\n");
  EXPECT_EQ(psql(engine_, in, "show unix_socket_directories"), "\n");

  ASSERT_TRUE(pg_.Stop(server.instance()));
  EXPECT_TRUE(waitGone(server.pid()));
  EXPECT_FALSE(pg_.IsRunning(server.instance()));
  EXPECT_THAT(base::ReadFile(in.LogDir + "/server.log").value_or(""),
              HasSubstr("ready to accept connections"));
}

INSTANTIATE_TEST_SUITE_P(Mirror, PostgresVersions, ::testing::Values("17.0", "16.4", "15.1"),
                         [](const auto& info) {
                           std::string name = "v" + info.param;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

TEST_F(Postgres, InitdbRefusesANonEmptyFolder) {
  domain::Instance in = box_.NewInstance(domain::kPostgreSQL, "16.4");
  testing::WriteFile(in.DataDir + "/notes.txt", "mine");
  auto init = pg_.Initialize(in);
  ASSERT_FALSE(init);
  EXPECT_THAT(init.error().message(), StartsWith("initdb failed: exit status 1\n"));
  EXPECT_THAT(init.error().message(), HasSubstr("exists but is not empty"));
  EXPECT_EQ(base::ReadFile(in.DataDir + "/notes.txt").value_or(""), "mine");
  EXPECT_FALSE(fs::exists(in.ConfigDir + "/postgresql.conf"));

  auto start = pg_.Start(in);
  ASSERT_FALSE(start);
  EXPECT_THAT(start.error().message(),
              StartsWith("auto-initialize postgresql: initdb failed: exit status 1\n"));
}

TEST_F(Postgres, StopToolFailingWhileTheServerAnswers) {
  domain::Instance in = box_.NewInstance(domain::kPostgreSQL, "16.4");
  ServerGuard server(pg_, in);
  ASSERT_TRUE(server.StartAndWait(30));
  const fs::path pgCtl = engine_ / "bin" / "pg_ctl";
  fs::rename(pgCtl, engine_ / "bin" / "pg_ctl.real");
  testing::WriteFile(pgCtl, "#!/bin/sh\necho 'pg_ctl: server does not shut down' >&2\nexit 1\n");
  fs::permissions(pgCtl, fs::perms::owner_all);
  const std::string want = "pg_ctl stop: pg_ctl: server does not shut down\n (exit status 1)";

  domain::Instance noPid = server.instance();
  noPid.PID = 0;
  auto stopped = pg_.Stop(noPid);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), want);

  // The recorded id now belongs to another program: it is left alone.
  auto stranger = process::Launch(process::Command{"/bin/sleep", {"30"}, process::Environ(), ""});
  ASSERT_TRUE(stranger);
  domain::Instance reused = server.instance();
  reused.PID = *stranger;
  stopped = pg_.Stop(reused);
  const bool strangerAlive = process::Alive(*stranger);
  ::kill(*stranger, SIGKILL);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), want);
  EXPECT_TRUE(strangerAlive);
  EXPECT_TRUE(pg_.IsRunning(server.instance()));
  EXPECT_TRUE(fs::exists(in.DataDir + "/postmaster.pid"));

  // The server's own id: killed, and its stale process file removed.
  ASSERT_TRUE(pg_.Stop(server.instance()));
  EXPECT_TRUE(waitGone(server.pid()));
  EXPECT_FALSE(fs::exists(in.DataDir + "/postmaster.pid"));

  // The real tool finding no such process counts as stopped, and the stale file goes.
  fs::rename(engine_ / "bin" / "pg_ctl.real", pgCtl);
  int ghost = 4194000;
  while (::kill(ghost, 0) == 0 || errno != ESRCH) --ghost;
  testing::WriteFile(in.DataDir + "/postmaster.pid", std::to_string(ghost) + "\n");
  domain::Instance stale = server.instance();
  stale.PID = 0;
  ASSERT_TRUE(pg_.Stop(stale));
  EXPECT_FALSE(fs::exists(in.DataDir + "/postmaster.pid"));
}

TEST_F(Postgres, VanishedEngineFolder) {
  domain::Instance in = box_.NewInstance(domain::kPostgreSQL, "16.4");
  ServerGuard server(pg_, in);
  ASSERT_TRUE(server.StartAndWait(30));
  fs::remove_all(engine_);

  EXPECT_TRUE(pg_.IsRunning(server.instance())) << "falls back to the TCP probe";
  domain::Instance noPid = server.instance();
  noPid.PID = 0;
  auto stopped = pg_.Stop(noPid);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(),
            "postgresql 16.4 binaries not found at " + engine_.string() + " (download first)");

  ASSERT_TRUE(pg_.Stop(server.instance()));
  EXPECT_TRUE(waitGone(server.pid()));
  EXPECT_FALSE(fs::exists(in.DataDir + "/postmaster.pid"));
  for (int i = 0; i < 100 && pg_.IsRunning(server.instance()); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pg_.IsRunning(server.instance()));
}

}  // namespace
}  // namespace kelvarion::engines::postgres
