// The command line as a user runs it: the real program, as separate processes, against real
// Redis and PostgreSQL servers from the engine mirror — once with `kelvarion serve` running
// (the commands go through its socket) and once with no copy running (each command runs
// the manager itself under the data root's lock).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/fd.h"
#include "cli/cli_harness.h"
#include "domain/domain.h"
#include "support/engine_mirror.h"

namespace kelvarion::testing {
namespace {

using domain::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string manifestURL(const EngineMirror& m) { return "file://" + m.ManifestPath().string(); }

std::vector<std::string> names(const Json& list) {
  std::vector<std::string> out;
  for (const Json& in : list) out.push_back(in["name"]);
  return out;
}

Json listJson(const CliHarness& h) {
  const Ran r = h.Run({"ls", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  return Json::parse(r.out, nullptr, false);
}

class CommandLine : public ::testing::TestWithParam<bool> {};

TEST_P(CommandLine, EveryCommandWithRealEngines) {
  const bool withServe = GetParam();
  EngineMirror mirror;
  KELVARION_NEED_ENGINE_MIRROR(mirror);
  CliHarness h(manifestURL(mirror));
  if (withServe) {
    ASSERT_TRUE(h.StartServe());
  }
  const std::string redisVersion = mirror.Versions("redis").front();
  const std::string pgVersion = mirror.Versions("postgresql").front();
  const int redisPort = FreePort(), pgPort = FreePort();
  const std::string rp = std::to_string(redisPort), pp = std::to_string(pgPort);

  Ran r = h.Run({"new", "redis", "--name", "cache", "--port", rp, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json cache = Json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : cache.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "name", "engine", "version", "port", "status", "data_dir",
                                "config_dir", "log_dir", "run_dir", "pid", "created_at",
                                "updated_at", "lastError"));
  EXPECT_EQ(cache["version"], redisVersion);
  EXPECT_EQ(cache["status"], "stopped");
  EXPECT_THAT(r.err,
              HasSubstr("Initializing database..."));  // plain progress lines without a terminal

  r = h.Run({"new", "postgresql@" + pgVersion, "--name", "db", "--port", pp, "--start"});
  ASSERT_EQ(r.code, 0) << r.err;
  // A listing shows the password masked.
  EXPECT_THAT(r.out, HasSubstr("postgresql://postgres:***@127.0.0.1:" + pp + "/postgres"));
  EXPECT_THAT(r.out, HasSubstr("running"));

  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;  // expected part of stdout ("" for none)
    std::string err;  // expected part of stderr
  } table[] = {
      {{"ls", "--names"}, 0, "cache\ndb\n", ""},
      {{"ls"}, 0, "NAME   ENGINE      VERSION", ""},
      {{"start", "cache"}, 0, "cache: running\n", ""},
      {{"start", cache["id"].get<std::string>().substr(0, 8)}, 0, "cache: running\n", ""},
      // The password is in what a user copies: between the user and the host.
      {{"url", "DB"}, 0, "@127.0.0.1:" + pp + "/postgres\n", ""},
      {{"info", "cache"}, 0, "URI:      redis://default:", ""},
      {{"env", "cache", "--format", "dotenv"}, 0, "@127.0.0.1:" + rp + "\n", ""},
      {{"sql", "cache", "--", "ping"}, 0, "PONG", ""},
      {{"sql", "db", "--", "-tAc", "select 40 + 2"}, 0, "42\n", ""},
      {{"logs", "cache", "-n", "3"}, 0, "", ""},
      // The instances' own settings: checked by the engine, the program's keys refused.
      {{"config", "cache", "maxmemory-policy", "allkeys-lru"}, 0, "", ""},
      {{"config", "cache", "maxmemory-policy"}, 0, "allkeys-lru\n", ""},
      {{"config", "cache", "maxmemory", "lots"}, 1, "", "Error: redis refuses maxmemory"},
      {{"config", "db", "port", "1"},
       1,
       "",
       "Error: port is set by Kelvarion and cannot be changed\n"},
      {{"config", "db", "work_mem", "8MB"}, 0, "", ""},
      {{"config", "db"}, 0, "\nwork_mem = 8MB\n", ""},
      {{"config", "db", "--unset", "work_mem"}, 0, "", ""},
      {{"config", "db", "work_mem"}, 1, "", "work_mem is not set"},
      {{"config", "db", "a", "b", "c"}, 2, "", ""},
      {{"ext", "db", "enable", "no_such_ext"}, 1, "", "offers no extension no_such_ext"},
      {{"logs", "cache", "--clear"}, 0, "", ""},
      {{"versions", "redis"}, 0, redisVersion + "\n", ""},
      {{"stop", "nosuch"}, 3, "", "Error: no instance named \"nosuch\"\n"},
      {{"stop", "db", "nosuch"}, 3, "", "no instance named \"nosuch\""},  // nothing is stopped
      {{"new", "redis", "--port", "80"},
       1,
       "",
       "Error: port 80 is out of valid range (1024–65535)\n"},
      {{"new", "redis", "--port", rp},
       1,
       "",
       "Error: port " + rp + " is already assigned to \"cache\"\n"},
      {{"new", "redis@0.0.1"}, 1, "", "Error: redis has no version \"0.0.1\""},
      // A name in a script means that instance: never "cache (2)".
      {{"new", "redis", "--name", "CACHE"},
       1,
       "",
       "Error: an instance named \"CACHE\" already exists\n"},
      {{"sql", "redis"}, 3, "", "Error: no instance named \"redis\"; did you mean \"cache\"?\n"},
      {{"info", "Postgres"},
       3,
       "",
       "Error: no instance named \"Postgres\"; did you mean \"db\"?\n"},
      {{"rename", "cache", "DB"}, 1, "", "Error: an instance named \"db\" already exists\n"},
      {{"clone", "cache", "DB"}, 1, "", "Error: an instance named \"db\" already exists\n"},
      {{"set", "db", "--port", std::to_string(FreePort())},
       1,
       "",
       "Error: cannot change port while database is running; please stop it first\n"},
      {{"versions", "mysql"}, 1, "", "Error: No MySQL build for this system"},
      {{"start"}, 2, "", "NAME is required"},
      {{"frobnicate"}, 2, "", ""},
      {{"env", "cache", "--format", "yaml"}, 2, "", ""},
      {{"rm", "cache"}, 2, "", "Error: refusing to delete without --yes"},
  };
  for (const auto& c : table) {
    r = h.Run(c.args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << what << "\n" << r.out << r.err;
    if (!c.out.empty()) {
      EXPECT_THAT(r.out, HasSubstr(c.out)) << what;
    }
    if (c.code != 0) {
      EXPECT_EQ(r.out, "") << what;
    }
    if (!c.err.empty()) {
      EXPECT_THAT(r.err, HasSubstr(c.err)) << what;
    }
  }

  // The environment works for the engines' own clients.
  const std::string pgBin = (h.root() / "engines" / ("postgresql-" + pgVersion)).string();
  r = h.Bash("eval \"$(kelvarion env db)\" && LD_LIBRARY_PATH='" + pgBin + "/lib' '" + pgBin +
             "/bin/psql' -tAc 'select 1'");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  const std::string redisBin = (h.root() / "engines" / ("redis-" + redisVersion)).string();
  r = h.Bash("eval \"$(kelvarion env cache)\" && LD_LIBRARY_PATH='" + redisBin + "/lib' '" +
             redisBin + "/bin/redis-cli' -u \"$REDIS_URL\" ping");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "PONG\n");

  // Started servers outlive the commands that started them and are still known as running.
  Json list = listJson(h);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["status"], "running");
  EXPECT_EQ(list[1]["status"], "running");
  r = h.Run({"info", "db", "--json"});
  ASSERT_EQ(r.code, 0);
  const Json info = Json::parse(r.out);
  EXPECT_EQ(info["instance"]["name"], "db");
  EXPECT_EQ(info["connection"]["port"], pgPort);

  r = h.Run({"restart", "cache"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = h.Run({"stop", "db", "cache"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "db: stopped\ncache: stopped\n");
  // The edit dialog's two fields.
  const int newPort = FreePort();
  r = h.Run({"set", "cache", "--port", std::to_string(newPort)});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "cache: port " + std::to_string(newPort) + "\n");
  r = h.Run({"rename", "cache", "kv"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "cache: renamed to kv\n");
  EXPECT_EQ(listJson(h)[0]["name"], "kv");
  EXPECT_EQ(listJson(h)[0]["port"], newPort);
  ASSERT_EQ(h.Run({"rename", "kv", "cache"}).code, 0);
  r = h.Run({"rm", "cache", "db", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(listJson(h), Json::array());
}

INSTANTIATE_TEST_SUITE_P(Modes, CommandLine, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithServe" : "WithoutApp"; });

// A listener on a free port, so that port is taken by "another process".
struct Busy {
  base::Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = FreePort();
  Busy() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd.get(), 1), 0);
  }
};

TEST(ProjectFile, UpDownAndInvalidFilesChangeNothing) {
  EngineMirror mirror;
  KELVARION_NEED_ENGINE_MIRROR(mirror);
  CliHarness h(manifestURL(mirror));
  const std::string pgVersion = mirror.Versions("postgresql").front();
  const int pgPort = FreePort(), redisPort = FreePort();
  const std::string file = (h.root().parent_path() / "kelvarion.json").string();
  auto write = [&](const std::string& text) { std::ofstream(file) << text; };

  write(R"({"instances": [{"name": "app-db", "engine": "postgresql", "version": ")" + pgVersion +
        R"(", "port": )" + std::to_string(pgPort) +
        R"(}, {"name": "app-cache", "engine": "redis", "version": "latest", "port": )" +
        std::to_string(redisPort) + "}]}");
  Ran r = h.Run({"up", file});
  ASSERT_EQ(r.code, 0) << r.err;
  // Each instance's variables under its prefix, DATABASE_URL once, for the SQL instance; the
  // URIs as `url` gives them, password included.
  const std::string dbURL = h.Run({"url", "app-db"}).out,
                    cacheURL = h.Run({"url", "app-cache"}).out;
  ASSERT_THAT(dbURL, StartsWith("postgresql://postgres:"));
  ASSERT_THAT(cacheURL, StartsWith("redis://default:"));
  const std::string db = dbURL.substr(0, dbURL.size() - 1),
                    cache = cacheURL.substr(0, cacheURL.size() - 1);
  EXPECT_THAT(r.out, StartsWith("# app-db\nexport APP_DB_URL='" + db + "'\n"));
  EXPECT_THAT(db, HasSubstr("@127.0.0.1:" + std::to_string(pgPort) + "/postgres"));
  EXPECT_THAT(r.out, HasSubstr("# app-cache\nexport APP_CACHE_URL='" + cache + "'\n"));
  EXPECT_THAT(cache, ::testing::EndsWith("@127.0.0.1:" + std::to_string(redisPort)));
  EXPECT_THAT(r.out, HasSubstr("# app-db, unprefixed\nexport DATABASE_URL='" + db + "'\n"));
  EXPECT_THAT(r.out, HasSubstr("# app-cache, unprefixed\nexport REDIS_URL='" + cache + "'\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("DATABASE_URL='redis")));
  Json list = listJson(h);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["status"], "running");
  EXPECT_EQ(list[1]["status"], "running");
  // Again: nothing new, both still running.
  r = h.Run({"up", file, "--format", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json vars = Json::parse(r.out);
  EXPECT_EQ(vars["REDIS_URL"], cache);
  EXPECT_EQ(vars["APP_CACHE_URL"], vars["REDIS_URL"]);
  EXPECT_EQ(vars["DATABASE_URL"], vars["APP_DB_URL"]);
  EXPECT_EQ(vars["DATABASE_URL"], db);
  EXPECT_EQ(listJson(h).size(), 2u);
  r = h.Run({"down", file});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "app-db: stopped\napp-cache: stopped\n");
  for (const Json& in : listJson(h)) EXPECT_EQ(in["status"], "stopped");

  // Each invalid file: a good entry first, then the faulty one. Nothing is created.
  Busy busy;
  const std::string good = R"({"name": "extra", "engine": "redis", "version": "latest"})";
  const struct {
    std::string entry;
    std::string error;
  } cases[] = {
      {R"({"name": "x", "engine": "redis", "version": "latest", "prot": 7000})",
       "entry 2 (\"x\"): unknown key \"prot\""},
      {R"({"name": "x", "engine": "redis", "version": "0.0.1"})",
       "entry 2 (\"x\"): redis has no version \"0.0.1\""},
      {R"({"name": "x", "engine": "sqlite", "version": "3"})",
       "entry 2 (\"x\"): unknown engine \"sqlite\""},
      {R"({"name": "x", "engine": "redis", "version": "latest", "port": )" +
           std::to_string(pgPort) + "}",
       "entry 2 (\"x\"): port " + std::to_string(pgPort) + " is already assigned to \"app-db\""},
      {R"({"name": "x", "engine": "redis", "version": "latest", "port": )" +
           std::to_string(busy.port) + "}",
       "entry 2 (\"x\"): port " + std::to_string(busy.port) +
           " is already in use by another process on your system"},
      {R"({"name": "app-db", "engine": "redis", "version": "latest"})",
       "entry 2 (\"app-db\"): an instance \"app-db\" exists with postgresql"},
      {R"({"name": "extra", "engine": "redis", "version": "latest"})",
       "entry 2 (\"extra\"): the name is used twice"},
  };
  for (const auto& c : cases) {
    write(R"({"instances": [)" + good + ", " + c.entry + "]}");
    r = h.Run({"up", file});
    EXPECT_EQ(r.code, 1) << c.entry;
    EXPECT_THAT(r.err, HasSubstr("Error: " + file + ": " + c.error)) << c.entry;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(names(listJson(h)), ElementsAre("app-db", "app-cache")) << c.entry;
  }
  r = h.Run({"up", (h.root().parent_path() / "missing.json").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("missing.json: cannot be read"));
}

// Two commands at once with no copy running: the lock makes them take turns, so the second
// sees the first's instance and its port (without it both would take the same port).
TEST(DataRootLock, TwoCommandsRacingTakeTurns) {
  EngineMirror mirror;
  KELVARION_NEED_ENGINE_MIRROR(mirror);
  CliHarness h(manifestURL(mirror));
  ASSERT_EQ(h.Run({"versions"}).code, 0);
  auto a = std::async(std::launch::async, [&] {
    return h.Run({"new", "redis", "--name", "one", "--start"});
  });
  auto b = std::async(std::launch::async, [&] {
    return h.Run({"new", "redis", "--name", "two", "--start"});
  });
  const Ran ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.code, 0) << ra.err;
  EXPECT_EQ(rb.code, 0) << rb.err;
  const Json list = listJson(h);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[0]["port"], list[1]["port"]);
  EXPECT_EQ(list[0]["status"], "running");
  EXPECT_EQ(list[1]["status"], "running");
}

TEST(DataRootLock, SecondServeIsRefused) {
  EngineMirror mirror;
  KELVARION_NEED_ENGINE_MIRROR(mirror);
  CliHarness h(manifestURL(mirror));
  ASSERT_TRUE(h.StartServe());
  const Ran r = h.Run({"serve"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: this data folder is in use by Kelvarion (pid " +
                       std::to_string(h.servePid()) + ")\n");
}

}  // namespace
}  // namespace kelvarion::testing
