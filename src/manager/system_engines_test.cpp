// Instances on the engines installed on this machine (Debian's postgresql-15 and
// mariadb-server-core, which scripts/setup installs), with no engine mirror at all: created
// without a download, started, answering, stopped and deleted, and the installation's files
// exactly as they were.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "base/files.h"
#include "engines/env.h"
#include "engines/support.h"
#include "manager/fake_test_support.h"
#include "manager/manager.h"
#include "paths/paths.h"
#include "support/engine_mirror.h"

namespace kelvarion::manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvarion::testing::EngineMirror;
using kelvarion::testing::EngineSandbox;
using testing::RecordingSink;

// Every entry below `dir` with its kind, mode, size, time and content digest (a link: its
// target), so that any write, move or removal shows.
std::map<std::string, std::string> checksums(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    const auto st = fs::symlink_status(p);
    std::string line = fmt::format("{:o}", static_cast<unsigned>(st.permissions()));
    if (fs::is_symlink(st)) {
      line += " -> " + fs::read_symlink(p).string();
    } else if (fs::is_regular_file(st)) {
      line += fmt::format(" {} {} {}", fs::file_size(p),
                          fs::last_write_time(p).time_since_epoch().count(),
                          base::FileSHA256(p.string()).value_or("unreadable"));
    }
    out[p.string()] = line;
  }
  return out;
}

struct Case {
  const char* engine;
  const char* server;             // the installation's server, which must be there
  const char* client;             // a client program beside it (or in its sibling bin/)
  std::vector<std::string> args;  // "{port}" is replaced
  const char* answer;
  const char* shared;  // the installation's data files elsewhere (SQL scripts, messages)
};

class SystemEngines : public ::testing::TestWithParam<Case> {};

TEST_P(SystemEngines, LifeCycleLeavesTheInstallationAsItWas) {
  const Case& c = GetParam();
  if (!fs::exists(c.server)) {
    if (EngineMirror::Required()) FAIL() << c.server << " missing (run scripts/setup)";
    GTEST_SKIP() << c.server << " missing (run scripts/setup)";
  }
  if (::geteuid() == 0)
    GTEST_SKIP() << "the engines refuse root: run as an ordinary user (scripts/test)";

  EngineSandbox box;
  kelvarion::testing::EnvGuard env;
  env.Set("KELVARION_SYSTEM_ROOT", nullptr);  // this machine as it is
  env.Set("KELVARION_MANIFEST_URL", nullptr);
  auto sink = std::make_shared<RecordingSink>();
  Deps deps = DefaultDeps();
  deps.fetchManifest = nullptr;  // no mirror, no download server
  deps.download = [](const manifest::PlatformEntry&, const std::string&, const ProgressFunc&,
                     std::stop_token) {
    return base::Status(base::Fail("no download may happen"));
  };
  auto made = Manager::New(sink, deps);
  ASSERT_TRUE(made) << made.error().message();
  std::shared_ptr<Manager> m = *made;

  const std::vector<std::string> versions = m->AvailableVersions(c.engine).value();
  ASSERT_FALSE(versions.empty());
  ASSERT_TRUE(engines::IsSystemVersion(versions.front())) << versions.front();
  auto installation = deps.installations->Find(c.engine, versions.front());
  ASSERT_TRUE(installation);
  ASSERT_EQ(fs::canonical(installation->BinDir), fs::canonical(fs::path(c.server).parent_path()));
  const fs::path folder = installation->Folder;
  auto before = checksums(folder);
  ASSERT_FALSE(before.empty());
  before.merge(checksums(c.shared));

  // The installed one by its id ("latest" would be the newest offered, a download), on a
  // free port, not the engine's default, which tests running beside this one may take.
  auto created =
      m->CreateInstance({"", c.engine, versions.front(), kelvarion::testing::FreePort()});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->Version, versions.front());
  for (int i = 0; i < 1200 && m->GetInstance(created->ID)->Status == domain::kStatusDownloading;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(m->GetInstance(created->ID)->Status, domain::kStatusStopped)
      << ::testing::PrintToString(sink->Summary());
  EXPECT_THAT(sink->Summary(),
              ::testing::Not(::testing::Contains("download:progress downloading")));

  const base::Status started = m->StartInstance(created->ID);
  ASSERT_TRUE(started) << started.error().message() << "\n"
                       << base::ReadFile(created->LogDir + "/server.log").value_or("") +
                              base::ReadFile(created->LogDir + "/mariadb.log").value_or("");
  std::vector<std::string> args;
  for (std::string a : c.args) {
    for (size_t at; (at = a.find("{port}")) != std::string::npos;)
      a.replace(at, 6, std::to_string(created->Port));
    args.push_back(a);
  }
  const std::string client = engines::ToolIn(installation->BinDir, c.client);
  process::Command cmd = engines::Command(engines::DirOf(client), client, args);
  // The instance's password, in each client's own variable.
  const std::string password = m->GetInstance(created->ID)->Password;
  for (const char* var : {"PGPASSWORD=", "MYSQL_PWD="}) cmd.Env.push_back(var + password);
  const process::Output out = process::RunCapture(cmd);
  EXPECT_TRUE(out.Status) << out.Text;
  EXPECT_EQ(out.Text, c.answer);

  const int pid = m->GetInstance(created->ID)->PID;
  ASSERT_GT(pid, 0);
  auto stopped = m->StopInstance(created->ID);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(m->GetInstance(created->ID)->Status, domain::kStatusStopped);
  // MariaDB's admin tool answers before the server has finished exiting (and removing its
  // files); the delete below would race it.
  for (int i = 0; i < 400 && process::Alive(pid); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_FALSE(process::Alive(pid));
  auto deleted = m->DeleteInstance(created->ID);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_FALSE(fs::exists(paths::InstancePath(created->ID)));
  EXPECT_FALSE(fs::exists(paths::EnginePath(c.engine, created->Version))) << "nothing was unpacked";

  auto after = checksums(folder);
  after.merge(checksums(c.shared));
  EXPECT_EQ(after, before) << "the installation at " << folder << " or " << c.shared << " changed";
}

INSTANTIATE_TEST_SUITE_P(
    Installed, SystemEngines,
    ::testing::Values(Case{"postgresql",
                           "/usr/lib/postgresql/15/bin/postgres",
                           "psql",
                           {"-X", "-A", "-t", "-h", "127.0.0.1", "-p", "{port}", "-U", "postgres",
                            "-c", "select current_setting('port')::int - {port} + 42"},
                           "42\n",
                           "/usr/share/postgresql/15"},
                      Case{"mariadb",
                           "/usr/sbin/mariadbd",
                           "mariadb",
                           {"--no-defaults", "--protocol=tcp", "-h", "127.0.0.1", "-P", "{port}",
                            "-u", "root", "-N", "-B", "-e", "select @@port - {port} + 42"},
                           "42\n",
                           "/usr/share/mysql"}),
    [](const auto& info) { return std::string(info.param.engine); });

// The distribution's extensions of the installed PostgreSQL 15 (scripts/setup installs them):
// ip4r is enabled at once; pg_cron must be loaded at start, so it is added to
// shared_preload_libraries, and enabled once the instance was restarted; disabled, it is
// taken out of that setting again, and only what enabling put there.
TEST(SystemExtensions, PreloadedAndPlainExtensionsOfTheInstalledPostgres) {
  for (const char* file : {"/usr/share/postgresql/15/extension/pg_cron.control",
                           "/usr/share/postgresql/15/extension/ip4r.control"}) {
    if (!fs::exists(file)) {
      if (EngineMirror::Required()) FAIL() << file << " missing (run scripts/setup)";
      GTEST_SKIP() << file << " missing (run scripts/setup)";
    }
  }
  if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL refuses root: run as an ordinary user";
  EngineSandbox box;
  kelvarion::testing::EnvGuard env;
  env.Set("KELVARION_SYSTEM_ROOT", nullptr);
  env.Set("KELVARION_MANIFEST_URL", nullptr);
  Deps deps = DefaultDeps();
  deps.fetchManifest = nullptr;
  auto made = Manager::New(std::make_shared<RecordingSink>(), deps);
  ASSERT_TRUE(made) << made.error().message();
  std::shared_ptr<Manager> m = *made;
  const std::vector<std::string> versions = m->AvailableVersions("postgresql").value();
  ASSERT_FALSE(versions.empty());
  ASSERT_TRUE(engines::IsSystemVersion(versions.front())) << versions.front();
  auto created =
      m->CreateInstance({"", "postgresql", versions.front(), kelvarion::testing::FreePort()});
  ASSERT_TRUE(created) << created.error().message();
  for (int i = 0; i < 1200 && m->GetInstance(created->ID)->Status == domain::kStatusDownloading;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string id = created->ID;
  ASSERT_TRUE(m->StartInstance(id)) << m->GetLogs(id, 30).value_or("");

  const auto installed = [&](const std::string& name) {
    const domain::Json list = m->ListExtensions(id, "postgres").value();
    for (const auto& e : list) {
      if (e.at("name") == name) return e.at("installed_version").get<std::string>();
    }
    return std::string("not offered");
  };
  EXPECT_EQ(installed("ip4r"), "");
  EXPECT_EQ(installed("pg_cron"), "");

  auto ip4r = m->SetExtension(id, "postgres", "ip4r", true, false);
  ASSERT_TRUE(ip4r) << ip4r.error().message();
  EXPECT_EQ(ip4r->at("restart_needed"), domain::Json::array());
  EXPECT_NE(installed("ip4r"), "");

  const auto preload = [&] {
    const domain::Json settings = m->GetSettings(id).value();
    for (const auto& s : settings.at("settings")) {
      if (s.at("key") == "shared_preload_libraries") return s.at("value").get<std::string>();
    }
    return std::string("not set");
  };
  // A library of the user's own is preloaded already.
  ASSERT_TRUE(m->SetSettings(id, {{"shared_preload_libraries", "pg_stat_statements"}}));
  ASSERT_TRUE(m->RestartInstance(id));

  // Without a restart the answer says one is needed, and the setting is in the user's file.
  auto cron = m->SetExtension(id, "postgres", "pg_cron", true, false);
  ASSERT_TRUE(cron) << cron.error().message();
  EXPECT_EQ(cron->at("restart_needed"), domain::Json({"shared_preload_libraries"}));
  EXPECT_EQ(installed("pg_cron"), "");
  cron = m->SetExtension(id, "postgres", "pg_cron", true, true);
  ASSERT_TRUE(cron) << cron.error().message();
  EXPECT_NE(installed("pg_cron"), "");
  EXPECT_EQ(m->GetInstance(id)->Status, domain::kStatusRunning);
  EXPECT_EQ(preload(), "pg_stat_statements,pg_cron");

  // Disabled, its library leaves the setting (the user's stays), for the next start.
  auto cronOff = m->SetExtension(id, "postgres", "pg_cron", false, false);
  ASSERT_TRUE(cronOff) << cronOff.error().message();
  EXPECT_EQ(installed("pg_cron"), "");
  EXPECT_EQ(preload(), "pg_stat_statements");
  EXPECT_EQ(cronOff->at("restart_needed"), domain::Json({"shared_preload_libraries"}));
  EXPECT_EQ(m->GetSettings(id)->at("restart_needed"), domain::Json({"shared_preload_libraries"}));
  ASSERT_TRUE(m->RestartInstance(id));
  EXPECT_EQ(m->GetSettings(id)->at("restart_needed"), domain::Json::array());

  // Preloaded by the user's own hand, the library stays when the extension goes.
  ASSERT_TRUE(m->SetSettings(id, {{"shared_preload_libraries", "pg_cron,pg_stat_statements"}}));
  ASSERT_TRUE(m->RestartInstance(id));
  cron = m->SetExtension(id, "postgres", "pg_cron", true, false);
  ASSERT_TRUE(cron) << cron.error().message();
  EXPECT_EQ(cron->at("restart_needed"), domain::Json::array());
  cronOff = m->SetExtension(id, "postgres", "pg_cron", false, true);
  ASSERT_TRUE(cronOff) << cronOff.error().message();
  EXPECT_EQ(cronOff->at("restart_needed"), domain::Json::array());
  EXPECT_EQ(preload(), "pg_cron,pg_stat_statements");

  // Names from outside are names, never SQL.
  auto hostile = m->SetExtension(id, "postgres", "ip4r\"; DROP TABLE x; --", true, false);
  ASSERT_FALSE(hostile);
  EXPECT_THAT(hostile.error().message(), ::testing::HasSubstr("offers no extension"));
  auto off = m->SetExtension(id, "postgres", "ip4r", false, false);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(installed("ip4r"), "");

  ASSERT_TRUE(m->StopInstance(id));
  ASSERT_TRUE(m->DeleteInstance(id));
}

}  // namespace
}  // namespace kelvarion::manager
