// An instance's own settings through the manager's methods (the page's), and its logs held
// to their limit, with real engines from the engine mirror.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "manager/engines_test_support.h"
#include "manager/log_rotation.h"
#include "paths/paths.h"

namespace kelvarion::manager {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::ManagerEngines;
using ::testing::Not;

struct SettingCase {
  std::string engine;
  domain::Json good;    // a setting the server takes
  std::string readSQL;  // (or Redis command words) what shows it
  std::string shows;    // in the answer once it holds
  domain::Json breaking;
  bool refusedAtOnce;        // the engine's check refuses it; else the restart fails
  std::string engineSays;    // in the error: the engine's own words
  std::string editedLine;    // the same, written into the file by hand (an editor's route)
  bool goodWaitsForRestart;  // the good change is not in force before a restart
  // More changes the engine's check refuses at once, with its words for each.
  std::vector<std::pair<domain::Json, std::string>> alsoRefused = {};
};

TEST_F(ManagerEngines, SettingsSurviveARestartAndOnesThatBreakTheStartArePutBack) {
  const SettingCase cases[] = {
      {"postgresql",
       {{"work_mem", "3MB"}, {"max_connections", 31}},
       "SELECT current_setting('work_mem') || current_setting('max_connections')",
       "3MB31",
       {{"shared_preload_libraries", "no_such_library"}},
       false,
       "no_such_library",
       "shared_preload_libraries = 'no_such_library'",
       true},
      {"redis",
       {{"maxmemory-policy", "allkeys-lru"}},
       "CONFIG GET maxmemory-policy",
       "allkeys-lru",
       {{"maxmemory", "lots"}},
       true,
       "maxmemory",
       "maxmemory lots",
       false,
       // Taken whole or not at all: the first key, set, goes back when the second is refused.
       {{{{"maxmemory-policy", "volatile-lru"}, {"maxmemory-samples", "lots"}},
         "redis refuses maxmemory-samples: ERR CONFIG SET failed (possibly related to argument "
         "'maxmemory-samples')"}}},
      {"mariadb",
       {{"max_connections", 33}},
       "SELECT @@max_connections",
       "33",
       {{"no_such_option", "1"}},
       true,
       "unknown variable 'no_such_option=1'",
       "no_such_option = 1",
       true,
       // A bad value of a server variable, and of a storage engine's (the server's status
       // passes that one: only its [ERROR] line tells).
       {{{{"sql_mode", "NOPE"}}, "Error while setting value 'NOPE' to 'sql_mode'"},
        {{{"innodb_buffer_pool_size", "abc"}}, "Unknown suffix 'a'"}}},
  };
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(c.engine);
    auto created = m_->CreateInstance({"", c.engine, "", kelvarion::testing::FreePort()});
    ASSERT_TRUE(created) << created.error().message();
    const domain::Instance in = settle(created->ID);
    ASSERT_EQ(in.Status, "stopped") << in.LastError;
    ASSERT_TRUE(m_->StartInstance(in.ID)) << m_->GetLogs(in.ID, 50).value_or("");
    const std::string port = std::to_string(in.Port);
    const auto ask = [&] {
      if (c.engine == "redis") {
        std::vector<std::string> args = {"-p", port};
        for (size_t at = 0, sp; at < c.readSQL.size(); at = sp + 1) {
          sp = std::min(c.readSQL.find(' ', at), c.readSQL.size());
          args.push_back(c.readSQL.substr(at, sp - at));
        }
        return client(in, "redis-cli", args);
      }
      if (c.engine == "postgresql")
        return client(in, "psql",
                      {"-h", "127.0.0.1", "-p", port, "-U", "postgres", "-Atc", c.readSQL});
      return client(in, "mariadb",
                    {"--no-defaults", "--protocol=tcp", "-h", "127.0.0.1", "-P", port, "-u", "root",
                     "-N", "-e", c.readSQL});
    };

    // Outside input never adds a line, and the program's own keys stay its own.
    auto injected = m_->SetSettings(in.ID, {{"work_mem", "1MB\nport = 1"}});
    ASSERT_FALSE(injected);
    EXPECT_THAT(injected.error().message(), HasSubstr("control character"));
    auto managed = m_->SetSettings(in.ID, {{"port", "1"}});
    ASSERT_FALSE(managed);
    EXPECT_EQ(managed.error().message(), "port is set by Kelvarion and cannot be changed");

    auto set = m_->SetSettings(in.ID, c.good);
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(set->at("restart_needed").empty(), !c.goodWaitsForRestart) << set->dump();
    // What waits for a restart is still known to the program's next run.
    m_.reset();
    open();
    EXPECT_EQ(m_->GetSettings(in.ID)->at("restart_needed"), set->at("restart_needed"));
    ASSERT_TRUE(m_->RestartInstance(in.ID)) << m_->GetLogs(in.ID, 20).value_or("");
    EXPECT_THAT(ask(), HasSubstr(c.shows));
    EXPECT_THAT(m_->GetSettings(in.ID)->at("restart_needed"), ::testing::IsEmpty());

    const std::string file = m_->GetSettings(in.ID)->at("file");
    const std::string before = base::ReadFile(file).value_or("");
    for (const auto& [change, says] : c.alsoRefused) {
      auto refused = m_->SetSettings(in.ID, change);
      ASSERT_FALSE(refused) << change.dump();
      EXPECT_THAT(refused.error().message(), HasSubstr(says));
      EXPECT_EQ(base::ReadFile(file).value_or(""), before);
      EXPECT_THAT(ask(), HasSubstr(c.shows));
    }
    auto broken = m_->SetSettings(in.ID, c.breaking);
    if (c.refusedAtOnce) {
      ASSERT_FALSE(broken);
      EXPECT_THAT(broken.error().message(), HasSubstr(c.engineSays));
    } else {
      ASSERT_TRUE(broken) << broken.error().message();
      EXPECT_THAT(broken->at("restart_needed"), Not(::testing::IsEmpty()));
      auto restarted = m_->RestartInstance(in.ID);
      ASSERT_FALSE(restarted);
      EXPECT_THAT(restarted.error().message(), HasSubstr(c.engineSays));
      EXPECT_THAT(restarted.error().message(), HasSubstr("the previous settings were put back"));
    }
    // Running as before, with the file as before.
    EXPECT_EQ(m_->GetInstance(in.ID)->Status, "running");
    EXPECT_THAT(ask(), HasSubstr(c.shows));
    EXPECT_EQ(base::ReadFile(file).value_or(""), before);

    // The same change made in an editor: put back at the restart that it breaks.
    std::ofstream(file, std::ios::app) << c.editedLine << "\n";
    auto restarted = m_->RestartInstance(in.ID);
    ASSERT_FALSE(restarted);
    EXPECT_THAT(restarted.error().message(), HasSubstr(c.engineSays));
    EXPECT_THAT(restarted.error().message(), HasSubstr("the previous settings were put back"));
    EXPECT_EQ(m_->GetInstance(in.ID)->Status, "running");
    EXPECT_THAT(ask(), HasSubstr(c.shows));
    EXPECT_EQ(base::ReadFile(file).value_or(""), before);
    ASSERT_TRUE(m_->DeleteInstance(in.ID));
  }
}

// Total bytes of the folder's files.
int64_t folderBytes(const std::string& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    total += static_cast<int64_t>(it->file_size(ec));
  return total;
}

TEST_F(ManagerEngines, LogsOfABusyServerStayWithinTheirLimit) {
  m_.reset();
  open([](Deps& d) { d.logCheck = std::chrono::milliseconds(200); });
  ASSERT_TRUE(m_->SetLogLimitMiB(1));
  constexpr int64_t kLimit = 1024 * 1024;
  auto created = m_->CreateInstance({"", "postgresql", "", kelvarion::testing::FreePort()});
  ASSERT_TRUE(created);
  const domain::Instance in = settle(created->ID);
  ASSERT_TRUE(m_->StartInstance(in.ID)) << m_->GetLogs(in.ID, 50).value_or("");
  ASSERT_TRUE(m_->SetSettings(in.ID, {{"log_statement", "all"}}));

  // Every statement goes to the log: some 20 MiB of them in all.
  const std::string script = (fs::path(in.ConfigDir) / "queries.sql").string();
  {
    std::ofstream out(script);
    for (int i = 0; i < 20000; ++i) out << "SELECT '" << std::string(100, 'x') << i << "';\n";
  }
  std::atomic<bool> done = false;
  std::atomic<int64_t> most = 0;
  std::thread watch([&] {
    while (!done) {
      most = std::max<int64_t>(most, folderBytes(in.LogDir));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (int round = 0; round < 7; ++round) {
    const std::string out = client(in, "psql",
                                   {"-h", "127.0.0.1", "-p", std::to_string(in.Port), "-U",
                                    "postgres", "-q", "-o", "/dev/null", "-f", script});
    EXPECT_EQ(out, "");
  }
  client(in, "psql",
         {"-h", "127.0.0.1", "-p", std::to_string(in.Port), "-U", "postgres", "-Atc",
          "SELECT 'the last one'"});
  done = true;
  watch.join();

  // Written: 7 × 20000 lines of some 150 bytes, near 20 MiB; kept: the limit and one older
  // file, with what a check interval lets through on top.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(in.LogDir)) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::IsSubsetOf({"server.log", "server.log.1", "kelvarion.log"}));
  EXPECT_LT(most.load(), 4 * kLimit) << "most seen";
  RecordProperty("most_log_bytes", std::to_string(most.load()));
  EXPECT_THAT(m_->GetLogs(in.ID, 5).value(), HasSubstr("the last one"));

  ASSERT_TRUE(m_->ClearLogs(in.ID));
  EXPECT_THAT(m_->GetLogs(in.ID, 5).value(), Not(HasSubstr("the last one")));
  EXPECT_FALSE(fs::exists(in.LogDir + "/server.log.1"));
  ASSERT_TRUE(m_->StopInstance(in.ID));
}

}  // namespace
}  // namespace kelvarion::manager
