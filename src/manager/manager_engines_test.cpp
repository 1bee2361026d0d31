// The manager with the real adapters, downloader and process layer, fetching real engine
// builds from the engine mirror served on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/uuid.h"
#include "engines/redis/redis.h"
#include "manager/engines_test_support.h"
#include "paths/paths.h"
#include "process/process.h"
#include "store/store.h"
#include "support/engine_mirror.h"

namespace kelvarion::manager {
namespace {

namespace fs = std::filesystem;
using kelvarion::testing::ServerGuard;
using ::testing::HasSubstr;
using testing::ManagerEngines;

TEST_F(ManagerEngines, RedisAndPostgresFromDownloadToDelete) {
  for (const char* engine : {"redis", "postgresql"}) {
    SCOPED_TRACE(engine);
    sink_->Clear();
    auto created = m_->CreateInstance({"", engine, "", 0});
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->Version, mirror_.Versions(engine).front());
    const domain::Instance in = settle(created->ID);
    ASSERT_EQ(in.Status, "stopped") << ::testing::PrintToString(sink_->Summary());

    // Download, verify, unpack, initialise, then the two closing events, in this order.
    std::vector<std::string> phases;
    for (const std::string& s : sink_->Summary()) {
      // The version lists' own announcements may arrive at any point.
      if (s.starts_with("manifest:") || s.starts_with("engines:")) continue;
      if (phases.empty() || phases.back() != s) phases.push_back(s);
    }
    EXPECT_THAT(phases, ::testing::ElementsAre(
                            "download:progress downloading", "download:progress verifying",
                            "download:progress extracting", "download:progress initializing",
                            "instance:status stopped", "download:complete"));

    ASSERT_TRUE(m_->StartInstance(in.ID)) << m_->GetLogs(in.ID, 50).value_or("");
    const domain::Instance running = m_->GetInstance(in.ID).value();
    EXPECT_EQ(running.Status, "running");
    EXPECT_GT(running.PID, 0);
    if (std::string(engine) == "redis") {
      EXPECT_THAT(client(in, "redis-cli", {"-p", std::to_string(in.Port), "PING"}),
                  HasSubstr("PONG"));
    } else {
      EXPECT_THAT(client(in, "psql",
                         {"-h", "127.0.0.1", "-p", std::to_string(in.Port), "-U", "postgres",
                          "-Atc", "SELECT 40 + 2"}),
                  HasSubstr("42"));
    }
    EXPECT_THAT(m_->GetLogs(in.ID, 200).value(),
                ::testing::Not(HasSubstr("No logs recorded yet.")));

    ASSERT_TRUE(m_->StopInstance(in.ID));
    EXPECT_EQ(m_->GetInstance(in.ID)->Status, "stopped");
    EXPECT_FALSE(process::Alive(running.PID));

    ASSERT_TRUE(m_->DeleteInstance(in.ID));
    EXPECT_FALSE(fs::exists(paths::InstancePath(in.ID)));
    EXPECT_TRUE(fs::exists(paths::EnginePath(in.Engine, in.Version)));  // shared binaries stay
  }
}

TEST_F(ManagerEngines, TwoSimultaneousCreationsDownloadOnce) {
  auto a = m_->CreateInstance({"", "redis", "", 0});
  auto b = m_->CreateInstance({"", "redis", "", 0});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(settle(a->ID).Status, "stopped") << m_->GetInstance(a->ID)->LastError;
  EXPECT_EQ(settle(b->ID).Status, "stopped") << m_->GetInstance(b->ID)->LastError;
  size_t verifying = 0;
  for (const auto& e : sink_->Events()) {
    if (e.name == "download:progress" && e.args[0]["phase"] == "verifying") ++verifying;
  }
  EXPECT_EQ(verifying, 1u);
  EXPECT_EQ(sink_->WaitFor("download:complete", 2), true);
}

TEST_F(ManagerEngines, VersionMissingFromTheManifestGivesOneDownloadError) {
  // Creation refuses it outright; a direct download reports it once.
  EXPECT_EQ(m_->CreateInstance({"", "redis", "0.0.1", 0}).error().message(),
            "version \"0.0.1\" is not available for redis");
  EXPECT_EQ(m_->DownloadEngine("redis", "0.0.1").error().message(),
            "engine redis: version \"0.0.1\" not found in manifest");
  size_t errors = 0;
  for (const auto& e : sink_->Events()) {
    if (e.name == "download:error") {
      ++errors;
      EXPECT_EQ(e.args[2], "engine redis: version \"0.0.1\" not found in manifest");
    }
  }
  EXPECT_EQ(errors, 1u);
}

TEST_F(ManagerEngines, AKilledRedisServerIsSeenAtOnceAndAStopIsNoCrash) {
  // A port of its own: tests run side by side, and the suggested port may be another's.
  auto created = m_->CreateInstance({"", "redis", "", kelvarion::testing::FreePort()});
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ(settle(created->ID).Status, "stopped");

  ASSERT_TRUE(m_->StartInstance(created->ID)) << m_->GetLogs(created->ID, 50).value_or("");
  const int pid = m_->GetInstance(created->ID)->PID;
  ASSERT_GT(pid, 0);
  sink_->Clear();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m_->GetInstance(created->ID)->Status == "running" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const domain::Instance after = m_->GetInstance(created->ID).value();
  EXPECT_EQ(after.Status, "error");
  EXPECT_EQ(after.PID, 0);
  EXPECT_THAT(after.LastError,
              ::testing::StartsWith("server exited unexpectedly: signal: killed\n"));
  ASSERT_TRUE(sink_->WaitFor("instance:error"));

  // Started again and stopped on request: no report of a crash.
  ASSERT_TRUE(m_->StartInstance(created->ID));
  EXPECT_EQ(m_->GetInstance(created->ID)->LastError, "");
  sink_->Clear();
  ASSERT_TRUE(m_->StopInstance(created->ID));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(m_->GetInstance(created->ID)->Status, "stopped");
  for (const auto& e : sink_->Events()) EXPECT_NE(e.name, "instance:error") << e.args.dump();
}

// Watches every process of this machine while it lives: whether any command line holds one
// of the texts (the engines' tools come and go within milliseconds, so it looks often).
class ArgvWatch {
 public:
  explicit ArgvWatch(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
    thread_ = std::thread([this] {
      while (!done_) {
        scan();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~ArgvWatch() { Stop(); }
  void Add(const std::string& secret) {
    std::lock_guard lock(mu_);
    secrets_.push_back(secret);
  }
  // The command lines seen holding a secret, and how many processes were looked at.
  std::vector<std::string> Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return found_;
  }
  size_t seen() const { return seen_; }

 private:
  void scan() {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string pid = it->path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      auto text = base::ReadFile(it->path() / "cmdline");
      if (!text || text->empty()) continue;
      ++seen_;
      std::lock_guard lock(mu_);
      for (const std::string& secret : secrets_) {
        if (text->find(secret) != std::string::npos) found_.push_back(*text);
      }
    }
  }

  std::mutex mu_;
  std::vector<std::string> secrets_;
  std::vector<std::string> found_;
  std::atomic<bool> done_{false};
  std::atomic<size_t> seen_{0};
  std::thread thread_;
};

// Every engine's password: made at creation, asked for over the network, changed while the
// server runs (the old one refused from then on), and never seen in a process's command
// line, a log of the instance or an event.
TEST_F(ManagerEngines, PasswordsGuardEveryEngineAndNeverShow) {
  for (const char* engine : {"redis", "postgresql", "mariadb"}) {
    SCOPED_TRACE(engine);
    sink_->Clear();
    auto created = m_->CreateInstance({"", engine, "", kelvarion::testing::FreePort()});
    ASSERT_TRUE(created) << created.error().message();
    domain::Instance in = settle(created->ID);
    ASSERT_EQ(in.Status, "stopped") << in.LastError;
    ASSERT_EQ(in.Password.size(), 32u);
    const std::string first = in.Password, second = "Second-" + base::NewSecret();
    ArgvWatch watch({first, second});

    ASSERT_TRUE(m_->StartInstance(in.ID)) << m_->GetLogs(in.ID, 50).value_or("");
    const auto cd = m_->ConnectionDetails(in.ID).value();
    EXPECT_EQ(cd.Password, first);
    EXPECT_THAT(cd.URI, HasSubstr(":" + first + "@127.0.0.1:" + std::to_string(in.Port)));
    const std::string port = std::to_string(in.Port);
    // What each engine's client answers, with the password given: a word that only a server
    // that let the client in makes (not in any error, nor in its port number).
    const auto ask = [&](const std::string& password) {
      domain::Instance as = in;
      as.Password = password;
      if (in.Engine == "redis") return client(as, "redis-cli", {"-p", port, "ECHO", "granted"});
      const std::string query = "SELECT CONCAT('gran', 'ted')";
      if (in.Engine == "postgresql")
        return client(as, "psql", {"-h", "127.0.0.1", "-p", port, "-U", "postgres", "-Atc", query});
      return client(as, "mariadb",
                    {"--no-defaults", "--protocol=tcp", "-h", "127.0.0.1", "-P", port, "-u", "root",
                     "-N", "-e", query});
    };
    const std::string ok = "granted";
    EXPECT_THAT(ask(first), HasSubstr(ok));
    EXPECT_THAT(ask("wrong"), ::testing::Not(HasSubstr(ok)));
    EXPECT_THAT(ask(""), ::testing::Not(HasSubstr(ok)));

    ASSERT_TRUE(m_->SetPassword(in.ID, second));
    EXPECT_THAT(ask(second), HasSubstr(ok));
    EXPECT_THAT(ask(first), ::testing::Not(HasSubstr(ok)));
    // The program's own exchanges follow: it stops and starts the server with the new one.
    ASSERT_TRUE(m_->StopInstance(in.ID));
    ASSERT_TRUE(m_->StartInstance(in.ID)) << m_->GetLogs(in.ID, 50).value_or("");
    EXPECT_THAT(ask(second), HasSubstr(ok));
    ASSERT_TRUE(m_->StopInstance(in.ID));
    EXPECT_EQ(m_->GetInstance(in.ID)->Status, "stopped");

    const std::vector<std::string> leaks = watch.Stop();
    EXPECT_GT(watch.seen(), 0u);
    EXPECT_THAT(leaks, ::testing::IsEmpty());
    for (const auto& file : fs::recursive_directory_iterator(in.LogDir)) {
      const std::string text = base::ReadFile(file.path()).value_or("");
      for (const std::string& secret : {first, second})
        EXPECT_THAT(text, ::testing::Not(HasSubstr(secret))) << file.path();
    }
    for (const auto& e : sink_->Events()) {
      for (const std::string& secret : {first, second})
        EXPECT_THAT(e.args.dump(), ::testing::Not(HasSubstr(secret))) << e.name;
    }
    ASSERT_TRUE(m_->DeleteInstance(in.ID));
  }
}

// An instance made before instances had passwords (the trust cluster, a root without a
// password, an anonymous account, folders open to others, no password in the store) gets
// one at its next start, with its data and one line in its log.
TEST_F(ManagerEngines, AnInstanceFromBeforePasswordsGetsOneAndKeepsItsData) {
  for (const char* engine : {"postgresql", "mariadb", "redis"}) {
    SCOPED_TRACE(engine);
    auto created = m_->CreateInstance({"", engine, "", kelvarion::testing::FreePort()});
    ASSERT_TRUE(created) << created.error().message();
    domain::Instance in = settle(created->ID);
    ASSERT_TRUE(m_->StartInstance(in.ID)) << m_->GetLogs(in.ID, 50).value_or("");
    const std::string port = std::to_string(in.Port);
    const auto sql = [&](const std::string& password, const std::string& text) {
      domain::Instance as = in;
      as.Password = password;
      if (in.Engine == "postgresql")
        return client(as, "psql", {"-h", "127.0.0.1", "-p", port, "-U", "postgres", "-Atc", text});
      if (in.Engine == "redis") {
        std::vector<std::string> args{"-p", port};
        for (size_t at = 0, end; at <= text.size(); at = end + 1) {
          end = std::min(text.find(' ', at), text.size());
          args.push_back(text.substr(at, end - at));
        }
        return client(as, "redis-cli", args);
      }
      return client(as, "mariadb",
                    {"--no-defaults", "--protocol=tcp", "-h", "127.0.0.1", "-P", port, "-u", "root",
                     "-N", "-e", text});
    };
    // Data, then the state of an older release.
    if (in.Engine == "postgresql") {
      sql(in.Password, "CREATE TABLE kept (n int); INSERT INTO kept VALUES (7)");
      sql(in.Password, "ALTER ROLE dev PASSWORD NULL; ALTER ROLE postgres PASSWORD NULL");
    } else if (in.Engine == "mariadb") {
      sql(in.Password,
          "CREATE DATABASE app; CREATE TABLE app.kept (n int); "
          "INSERT INTO app.kept VALUES (7); CREATE USER ''@'localhost'; "
          "ALTER USER 'root'@'localhost' IDENTIFIED BY ''; "
          "DROP USER 'root'@'127.0.0.1'");
      fs::remove(in.ConfigDir + "/client.cnf");
      fs::remove(in.ConfigDir + "/init.sql");
    } else {
      sql(in.Password, "SET kept 7");
      sql(in.Password, "SAVE");
    }
    ASSERT_TRUE(m_->StopInstance(in.ID));
    if (in.Engine == "redis") {
      fs::remove(in.ConfigDir + "/redis.conf");  // no requirepass: an old file
    }
    for (const std::string& dir :
         {paths::InstancePath(in.ID), in.ConfigDir, in.LogDir, in.RunDir}) {
      fs::permissions(dir,
                      fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec,
                      fs::perm_options::add);
    }
    m_.reset();
    {
      auto store = store::Store::Open(paths::AppDataRoot());
      ASSERT_TRUE(store);
      ASSERT_TRUE((*store)->SetPassword(in.ID, ""));
    }
    open();

    ASSERT_TRUE(m_->StartInstance(in.ID)) << m_->GetLogs(in.ID, 50).value_or("");
    const std::string password = m_->GetInstance(in.ID)->Password;
    ASSERT_EQ(password.size(), 32u);
    EXPECT_EQ(m_->ConnectionDetails(in.ID)->Password, password);
    if (in.Engine == "postgresql") {
      EXPECT_EQ(sql(password, "SELECT n FROM kept"), "7\n");
      EXPECT_THAT(sql("", "SELECT 1"), HasSubstr("password"));
    } else if (in.Engine == "mariadb") {
      EXPECT_EQ(sql(password, "SELECT n FROM app.kept"), "7\n");
      EXPECT_EQ(sql(password, "SELECT COUNT(*) FROM mysql.user WHERE user = ''"), "0\n");
      EXPECT_THAT(sql("", "SELECT 1"), HasSubstr("Access denied"));
    } else {
      EXPECT_EQ(sql(password, "GET kept"), "7\n");
      EXPECT_THAT(sql("", "GET kept"),
                  ::testing::AnyOf(HasSubstr("NOAUTH"), HasSubstr("WRONGPASS")));
    }
    EXPECT_EQ(fs::status(paths::InstancePath(in.ID)).permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_THAT(base::ReadFile(in.LogDir + "/kelvarion.log").value_or(""),
                HasSubstr("Kelvarion: this instance now has a password"));
    ASSERT_TRUE(m_->DeleteInstance(in.ID));
  }
}

TEST_F(ManagerEngines, AStopNeverReachesAnotherRedisOnAPortTheRowWasMovedTo) {
  auto created = m_->CreateInstance({"", "redis", "", kelvarion::testing::FreePort()});
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ(settle(created->ID).Status, "stopped");
  ASSERT_TRUE(m_->StartInstance(created->ID)) << m_->GetLogs(created->ID, 50).value_or("");
  const domain::Instance mine = m_->GetInstance(created->ID).value();

  // Another Redis, with data of its own, on the port the row is about to name.
  engines::redis::Adapter redis;
  ServerGuard theirs(redis, box_.NewInstance("redis", mine.Version, "theirs"));
  ASSERT_TRUE(theirs.StartAndWait());
  const std::string port = std::to_string(theirs.instance().Port);
  domain::Instance asTheirs = mine;  // their client, with their password
  asTheirs.Password = theirs.instance().Password;
  ASSERT_THAT(client(asTheirs, "redis-cli", {"-p", port, "SET", "kept", "yes"}), HasSubstr("OK"));

  // The row shows "error" while its server lives: its port cannot be changed.
  auto st = store::Store::Open(paths::AppDataRoot());
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->UpdateStatus(mine.ID, "error", mine.PID));
  EXPECT_EQ(m_->UpdateInstance(mine.ID, mine.Name, theirs.instance().Port).error().message(),
            "cannot change port while database is running; please stop it first");
  // A row an older version moved all the same: the stop still ends only its own server.
  ASSERT_TRUE((*st)->UpdateInstance(mine.ID, mine.Name, theirs.instance().Port));
  ASSERT_TRUE(m_->StopInstance(mine.ID));
  EXPECT_FALSE(process::Alive(mine.PID));
  EXPECT_EQ(m_->GetInstance(mine.ID)->Status, "stopped");
  EXPECT_THAT(client(asTheirs, "redis-cli", {"-p", port, "GET", "kept"}), HasSubstr("yes"));
  EXPECT_TRUE(process::Alive(theirs.pid()));
}

}  // namespace
}  // namespace kelvarion::manager
