// The PostgreSQL adapter against real PostgreSQL builds from the engine mirror.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/quote.h"
#include "engines/env.h"
#include "engines/postgres/postgres.h"
#include "process/process.h"
#include "support/engine_mirror.h"
#include "support/postgres_config_test_support.h"

namespace kelvarion::engines::postgres {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using testing::EngineMirror;
using testing::EngineSandbox;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ServerGuard;
using ::testing::StartsWith;

// A data root whose path holds a quote, a backslash and a blank, as a home folder may.
constexpr const char* kAwkwardRoot = "o'brien \\ data";

std::string configText(const domain::Instance& in, const std::string& quotedDataDir) {
  return testing::PostgresConfigText(
      in.Name, in.Port, QuoteConfigString(UserConfigPath(in)), quotedDataDir,
      QuoteConfigString(in.ConfigDir + "/pg_hba.conf"), QuoteConfigString(SocketDir(in)));
}

// Runs psql from the engine folder against the instance; the output, or the failure.
std::string psql(const fs::path& engine, const domain::Instance& in, const std::string& sql,
                 const std::string& user = "postgres") {
  const std::string bin = (engine / "bin").string();
  process::Command cmd = Command(bin, bin + "/psql",
                                 {"-h", "127.0.0.1", "-p", std::to_string(in.Port), "-U", user,
                                  "-d", "postgres", "-Atc", sql});
  cmd.Env.push_back("PGPASSWORD=" + in.Password);
  process::Output out = process::RunCapture(cmd);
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

  // Both superusers exist once the start is done, each with the instance's password; over
  // the network nothing else gets in.
  EXPECT_EQ(psql(engine_, in,
                 "select rolname, rolsuper from pg_roles where rolname in ('postgres', 'dev') "
                 "order by 1"),
            "dev|t\npostgres|t\n");
  EXPECT_EQ(psql(engine_, in, "show data_directory", "dev"), in.DataDir + "\n");
  EXPECT_EQ(psql(engine_, in, "show unix_socket_directories"), SocketDir(in) + "\n");
  domain::Instance wrong = in;
  for (const std::string& password : {std::string("wrong"), std::string()}) {
    wrong.Password = password;
    for (const char* user : {"postgres", "dev"})
      EXPECT_THAT(psql(engine_, wrong, "select 1", user),
                  AllOf(StartsWith("failed"), HasSubstr("password")))
          << user << " with password '" << password << "'";
  }

  ASSERT_TRUE(pg_.Stop(server.instance()));
  EXPECT_TRUE(waitGone(server.pid()));
  EXPECT_FALSE(pg_.IsRunning(server.instance()));
  EXPECT_EQ(pg_.ServerPID(server.instance()), 0);

  // A second start finds both roles: neither start, its probes nor setting the password
  // leave an error in the server's log (the refusals above are in it, before).
  const size_t refusalsEnd = base::ReadFile(in.LogDir + "/server.log").value_or("").size();
  ServerGuard again(pg_, in);
  ASSERT_TRUE(again.StartAndWait(30));
  ASSERT_TRUE(pg_.Stop(again.instance()));
  const std::string log =
      base::ReadFile(in.LogDir + "/server.log").value_or("").substr(refusalsEnd);
  EXPECT_THAT(log, HasSubstr("ready to accept connections"));
  EXPECT_THAT(log, Not(HasSubstr("FATAL")));
  EXPECT_THAT(log, Not(HasSubstr("ERROR")));
}

TEST_P(PostgresVersions, AClusterCopiedFromTheTemplateAnswersAsAFreshOne) {
  // Fresh: with no template folder to be made, initdb runs in place as it always did.
  const fs::path templates = engine_ / ".templates";
  fs::create_directories(templates);
  fs::permissions(templates, fs::perms::owner_read | fs::perms::owner_exec);
  domain::Instance fresh = box_.NewInstance(domain::kPostgreSQL, GetParam(), "fresh");
  auto made = pg_.Initialize(fresh);
  fs::permissions(templates, fs::perms::owner_all);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(fs::is_empty(templates));
  // The first creation builds the template and copies it; the second only copies.
  domain::Instance first = box_.NewInstance(domain::kPostgreSQL, GetParam(), "first");
  ASSERT_TRUE(pg_.Initialize(first));
  ASSERT_TRUE(fs::exists(templates / "postgres-trust-UTF8-nolocale" / "complete"));
  domain::Instance copy = box_.NewInstance(domain::kPostgreSQL, GetParam(), "copy");
  ASSERT_TRUE(pg_.Initialize(copy));

  EXPECT_EQ(fs::status(copy.DataDir).permissions(), fs::status(fresh.DataDir).permissions());
  for (const char* file : {"PG_VERSION", "pg_hba.conf", "pg_ident.conf", "postgresql.conf"})
    EXPECT_EQ(base::ReadFile(copy.DataDir + "/" + file).value_or("copy lacks it"),
              base::ReadFile(fresh.DataDir + "/" + file).value_or("fresh lacks it"))
        << file;
  ServerGuard freshServer(pg_, fresh), copyServer(pg_, copy);
  ASSERT_TRUE(freshServer.StartAndWait(30));
  ASSERT_TRUE(copyServer.StartAndWait(30))
      << base::ReadFile(copy.LogDir + "/server.log").value_or("");
  const struct {
    const char* what;
    std::string sql;
  } same[] = {
      {"current user", "select current_user"},
      {"authentication",
       "select type, database, user_name, address, auth_method from pg_hba_file_rules "
       "order by line_number"},
      {"databases", "select datname, datallowconn from pg_database order by 1"},
      {"encoding and locale",
       "select pg_encoding_to_char(encoding), datcollate, datctype from pg_database "
       "where datname = current_database()"},
      {"settings from a file",
       "select name, setting from pg_settings "
       "where source <> 'default' and name not in "
       "('port', 'data_directory', 'config_file', 'hba_file', "
       "'ident_file', 'unix_socket_directories') order by 1"},
  };
  for (const auto& q : same) {
    const std::string answer = psql(engine_, fresh, q.sql);
    EXPECT_THAT(answer, Not(StartsWith("failed"))) << q.what;
    EXPECT_EQ(psql(engine_, copy, q.sql), answer) << q.what;
  }
  // The managed settings are each instance's own.
  for (const domain::Instance* in : {&fresh, &copy}) {
    EXPECT_EQ(psql(engine_, *in, "show port"), std::to_string(in->Port) + "\n");
    EXPECT_EQ(psql(engine_, *in, "show data_directory"), in->DataDir + "\n");
  }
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
  const std::string want =
      "initdb failed: data directory " + base::Quote(in.DataDir) + " exists but is not empty\n";
  EXPECT_EQ(init.error().message(), want);
  EXPECT_EQ(base::ReadFile(in.DataDir + "/notes.txt").value_or(""), "mine");
  EXPECT_FALSE(fs::exists(in.ConfigDir + "/postgresql.conf"));
  EXPECT_FALSE(fs::exists(in.DataDir + ".init"));

  auto start = pg_.Start(in);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), "auto-initialize postgresql: " + want);
}

TEST_F(Postgres, StopToolFailingWhileTheServerAnswers) {
  domain::Instance in = box_.NewInstance(domain::kPostgreSQL, "16.4");
  ServerGuard server(pg_, in);
  ASSERT_TRUE(server.StartAndWait(30));
  const fs::path pgCtl = engine_ / "bin" / "pg_ctl";
  fs::rename(pgCtl, engine_ / "bin" / "pg_ctl.real");
  testing::WriteFile(pgCtl, "#!/bin/sh\necho 'pg_ctl: server does not shut down' >&2\nexit 1\n");
  fs::permissions(pgCtl, fs::perms::owner_all);

  // The recorded id now belongs to another program: that one is left alone, and the server
  // named by its process file is the one ended.
  auto stranger = process::Launch(process::Command{"/bin/sleep", {"30"}, process::Environ(), ""});
  ASSERT_TRUE(stranger);
  domain::Instance reused = server.instance();
  reused.PID = *stranger;
  EXPECT_EQ(pg_.ServerPID(reused), server.pid());
  auto stopped = pg_.Stop(reused);
  const bool strangerAlive = process::Alive(*stranger);
  ::kill(*stranger, SIGKILL);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(strangerAlive);
  EXPECT_TRUE(waitGone(server.pid()));
  EXPECT_FALSE(fs::exists(in.DataDir + "/postmaster.pid"));

  // A process file naming a process that is gone: nothing runs, the stale file goes.
  fs::rename(engine_ / "bin" / "pg_ctl.real", pgCtl);
  int ghost = 4194000;
  while (::kill(ghost, 0) == 0 || errno != ESRCH) --ghost;
  testing::WriteFile(in.DataDir + "/postmaster.pid", std::to_string(ghost) + "\n");
  domain::Instance stale = server.instance();
  stale.PID = 0;
  ASSERT_TRUE(pg_.Stop(stale));
  EXPECT_FALSE(fs::exists(in.DataDir + "/postmaster.pid"));
}

TEST_F(Postgres, OneServerPerDataFolder) {
  domain::Instance in = box_.NewInstance(domain::kPostgreSQL, "16.4");
  ServerGuard server(pg_, in);
  ASSERT_TRUE(server.StartAndWait(30));
  // Another port, the same data folder (the row lost its id): refused before any launch.
  domain::Instance again = in;
  again.PID = 0;
  again.Port = testing::FreePort();
  auto second = pg_.Start(again);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "already running (pid " + std::to_string(server.pid()) + ")");
  EXPECT_EQ(pg_.ServerPID(again), server.pid());
  // The same engine's server of another instance is not this one's.
  domain::Instance neighbour = box_.NewInstance(domain::kPostgreSQL, "16.4");
  neighbour.PID = server.pid();
  EXPECT_EQ(pg_.ServerPID(neighbour), 0);
  ASSERT_TRUE(pg_.Stop(neighbour)) << "nothing of the neighbour's runs";
  EXPECT_TRUE(pg_.IsRunning(server.instance()));
  EXPECT_TRUE(fs::exists(in.DataDir + "/postmaster.pid"));
}

TEST_F(Postgres, AnInterruptedInitialisationIsRedoneFromTheStart) {
  domain::Instance in = box_.NewInstance(domain::kPostgreSQL, "16.4");
  // What a killed creation leaves: a half-built cluster, and its tool still at work there.
  const fs::path building = in.DataDir + ".init";
  fs::create_directories(building);
  testing::WriteFile(building / "PG_VERSION", "16\n");
  fs::copy_file("/bin/sleep", engine_ / "bin" / "initdb-leftover");
  auto leftover = process::Launch(process::Command{(engine_ / "bin" / "initdb-leftover").string(),
                                                   {"60"},
                                                   process::Environ(),
                                                   building.string()});
  ASSERT_TRUE(leftover);
  for (int i = 0;
       i < 200 &&
       !fs::equivalent(fs::read_symlink("/proc/" + std::to_string(*leftover) + "/cwd"), building);
       ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::exists(in.DataDir + "/PG_VERSION")) << "not taken for a cluster";

  auto init = pg_.Initialize(in);
  const bool leftoverAlive = process::Alive(*leftover);
  ::kill(*leftover, SIGKILL);
  ASSERT_TRUE(init) << init.error().message();
  EXPECT_FALSE(leftoverAlive);
  EXPECT_FALSE(fs::exists(building));
  EXPECT_TRUE(fs::exists(in.DataDir + "/global/pg_control"));
  ServerGuard server(pg_, in);
  ASSERT_TRUE(server.StartAndWait(30));
  EXPECT_EQ(psql(engine_, in, "select 1"), "1\n");
}

TEST_F(Postgres, VanishedEngineFolder) {
  domain::Instance in = box_.NewInstance(domain::kPostgreSQL, "16.4");
  ServerGuard server(pg_, in);
  ASSERT_TRUE(server.StartAndWait(30));
  fs::remove_all(engine_);

  EXPECT_TRUE(pg_.IsRunning(server.instance())) << "its process file and port need no tool";
  // Known by its process file without a recorded id, the server is ended by the forced kill.
  domain::Instance noPid = server.instance();
  noPid.PID = 0;
  ASSERT_TRUE(pg_.Stop(noPid));
  EXPECT_TRUE(waitGone(server.pid()));
  EXPECT_FALSE(fs::exists(in.DataDir + "/postmaster.pid"));
  for (int i = 0; i < 100 && pg_.IsRunning(server.instance()); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pg_.IsRunning(server.instance()));
}

}  // namespace
}  // namespace kelvarion::engines::postgres
