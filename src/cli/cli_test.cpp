// The parts of the command line that are pure: the project file's form and the env text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "cli/env_format.h"
#include "cli/project.h"
#include "cli/project_env.h"
#include "process/process.h"

namespace kelvarion::cli {
namespace {

using ::testing::HasSubstr;

TEST(Project, ReadsBothForms) {
  auto a = ParseProject(
      "p.json",
      R"({"instances": [{"name": "db", "engine": "postgresql", "version": "16.4", "port": 5433},
                                                    {"name": "cache", "engine": "redis", "version": "latest"}]})");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].port, 5433);
  EXPECT_EQ((*a)[1].port, 0);
  EXPECT_EQ((*a)[1].version, "latest");
  auto b = ParseProject(
      "p.json",
      R"([{"name": "db", "engine": "postgresql", "version": "16.4", "from": "seed.tar.gz"}])");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[0].name, "db");
  EXPECT_EQ((*b)[0].from, "seed.tar.gz");
  EXPECT_EQ((*a)[0].from, "");
  auto c = ParseProject("p.json", R"([{"name": "db", "engine": "postgresql", "version": "16",
                                       "settings": {"max_connections": 200, "work_mem": null}}])");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)[0].settings.dump(), R"({"max_connections":200,"work_mem":null})");
}

TEST(Project, MistakesNameTheFileAndTheEntry) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"{", "p.json: not valid JSON at line 1, column 2"},
      {"{\n  \"instances\": [\n    {\"name\": \"a\",}\n  ]\n}",
       "p.json: not valid JSON at line 3, column 18"},
      {std::string(100000, '['), "p.json: JSON nested deeper than 64 levels"},
      {R"([{"name": "x\ntouch PWNED #", "engine": "redis", "version": "7"}])",
       R"(p.json: entry 1 ("x\ntouch PWNED #"): "name" must not hold control characters)"},
      {R"([{"name": "\u001b]0;owned\u0007", "engine": "redis", "version": "7"}])",
       R"(p.json: entry 1 ("\x1b]0;owned\a"): "name" must not hold control characters)"},
      {R"({"instance": []})", "p.json: unknown key \"instance\" (known: instances)"},
      {R"({"instances": []})", "p.json: \"instances\" must be a non-empty list"},
      {R"([{"name": "db", "engine": "postgresql", "version": "16.4", "prot": 1}])",
       "p.json: entry 1 (\"db\"): unknown key \"prot\" (known: name, engine, version, port, "
       "from, primary, settings)"},
      {R"([{"name": "a", "engine": "postgresql", "version": "16", "settings": {"port": 1}}])",
       "p.json: entry 1 (\"a\"): \"settings\": port is set by Kelvarion and cannot be changed"},
      {R"([{"name": "a", "engine": "redis", "version": "7", "settings": {"save": "1\nport 1"}}])",
       "p.json: entry 1 (\"a\"): \"settings\": the value of save holds a control character"},
      {R"([{"name": "a", "engine": "mariadb", "version": "11", "settings": {"a b": "1"}}])",
       "p.json: entry 1 (\"a\"): \"settings\": invalid setting name \"a b\""},
      {R"([{"name": "a", "engine": "mysql", "version": "8", "settings": {"sql_mode": true}}])",
       "p.json: entry 1 (\"a\"): \"settings\": the value of sql_mode must be text, a number or "
       "null"},
      {R"([{"name": "a", "engine": "redis", "version": "7", "from": ""}])",
       "p.json: entry 1 (\"a\"): \"from\" must be the path of a snapshot archive"},
      {R"([{"name": "a", "engine": "postgresql", "version": "16", "primary": 1}])",
       "p.json: entry 1 (\"a\"): \"primary\" must be true or false"},
      {R"([{"name": "a", "engine": "redis", "version": "7", "primary": true}])",
       "p.json: entry 1 (\"a\"): \"primary\" marks the SQL instance whose DATABASE_URL is "
       "exported; a redis instance has none"},
      {R"([{"name": "a", "engine": "mysql", "version": "8", "primary": true},
           {"name": "b", "engine": "mariadb", "version": "10", "primary": true}])",
       "p.json: entry 2 (\"b\"): \"primary\" is set on more than one entry"},
      {R"([{"name": "a", "engine": "redis", "version": "7"}, {"engine": "redis", "version": "7"}])",
       "p.json: entry 2: \"name\" is missing"},
      {R"([{"name": "a", "engine": "redis", "version": ""}])",
       "p.json: entry 1 (\"a\"): \"version\" must be a non-empty text"},
      {R"([{"name": "a", "engine": "redis", "version": "7", "port": 80}])",
       "p.json: entry 1 (\"a\"): \"port\" must be a whole number from 1024 to 65535"},
      {R"([{"name": "a", "engine": "redis", "version": "7", "port": "6379"}])",
       "p.json: entry 1 (\"a\"): \"port\" must be a whole number from 1024 to 65535"},
      {R"([{"name": "a", "engine": "redis", "version": "7"}, {"name": "A", "engine": "redis", "version": "7"}])",
       "p.json: entry 2 (\"A\"): the name is used twice"},
      {R"([{"name": "a", "engine": "redis", "version": "7", "port": 7000}, {"name": "b", "engine": "redis", "version": "7", "port": 7000}])",
       "p.json: entry 2 (\"b\"): port 7000 is used twice"},
      {R"(["db"])", "p.json: entry 1: must be an object with \"name\", \"engine\" and \"version\""},
  };
  for (const auto& c : cases) {
    auto r = ParseProject("p.json", c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(EnvFormat, EngineVariables) {
  const domain::ConnectionDetails pg{"127.0.0.1", 5433,
                                     "postgres",  "",
                                     "postgres",  "postgresql://postgres@127.0.0.1:5433/postgres"};
  EXPECT_EQ(
      *FormatEnv(InstanceEnv("postgresql", pg), "dotenv"),
      "DATABASE_URL=postgresql://postgres@127.0.0.1:5433/postgres\nPGHOST=127.0.0.1\nPGPORT=5433\n"
      "PGUSER=postgres\nPGDATABASE=postgres\n");
  const domain::ConnectionDetails redis{"127.0.0.1", 6380, "", "", "0", "redis://127.0.0.1:6380"};
  EXPECT_EQ(*FormatEnv(InstanceEnv("redis", redis), "json"),
            "{\n  \"REDIS_URL\": "
            "\"redis://127.0.0.1:6380\",\n"
            "  \"REDIS_HOST\": \"127.0.0.1\",\n  \"REDIS_PORT\": \"6380\"\n}\n");
  const domain::ConnectionDetails my{"127.0.0.1", 3307,    "root",
                                     "s3cret",    "mysql", "mysql://root@127.0.0.1:3307/mysql"};
  EXPECT_THAT(
      *FormatEnv(InstanceEnv("mariadb", my), "shell"),
      HasSubstr(
          "export MYSQL_TCP_PORT='3307'\nexport MYSQL_USER='root'\nexport MYSQL_DATABASE='mysql'\n"
          "export MYSQL_PWD='s3cret'\n"));
  EXPECT_FALSE(FormatEnv({}, "yaml"));
}

// Whatever a value holds, the shell reads back exactly that text, and nothing runs.
TEST(EnvFormat, ShellAndDotenvValuesSurviveTheShell) {
  const std::string values[] = {"plain",      "it's",
                                "a b",        "$(touch /tmp/kelvarion-pwned)",
                                "`x`",        "back\\slash",
                                "\"q\"",      "new\nline",
                                "'",          "",
                                "it's `x` $y"};
  for (const std::string& v : values) {
    for (const char* format : {"shell", "dotenv"}) {
      auto text = FormatEnv({{"V", v}}, format);
      ASSERT_TRUE(text);
      const std::string script = std::string(format) == "shell" ? *text : "set -a\n" + *text;
      const process::Output out = process::RunCapture(
          {"/bin/bash", {"-c", script + "printf '%s' \"$V\""}, process::Environ(), ""});
      ASSERT_TRUE(out.Status) << out.Text;
      EXPECT_EQ(out.Text, v) << format << ": " << *text;
    }
  }
}

TEST(ProjectEnv, PrefixesFromNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"shop-db", "SHOP_DB"},
      {"Shop Cache (2)", "SHOP_CACHE_2"},
      {"--x--", "X"},
      {"9 lives", "_9_LIVES"},
      {"caf\xc3\xa9", "CAF"},
      {"\xc3\xa9", "INSTANCE"},
      {"a\ntouch x", "A_TOUCH_X"},
  };
  for (const auto& [name, prefix] : cases) EXPECT_EQ(EnvPrefix(name), prefix) << name;
}

// Which instance gives each plain variable, and the prefixes, for the files that matter.
TEST(ProjectEnv, PlainVariablesComeOnceFromThePrimaryAndPrefixesNeverMeet) {
  const domain::ConnectionDetails pg{"127.0.0.1", 5433,
                                     "postgres",  "",
                                     "postgres",  "postgresql://postgres@127.0.0.1:5433/postgres"};
  const domain::ConnectionDetails pg2{"127.0.0.1", 5434,
                                      "postgres",  "",
                                      "postgres",  "postgresql://postgres@127.0.0.1:5434/postgres"};
  const domain::ConnectionDetails my{"127.0.0.1", 3307,    "root",
                                     "",          "mysql", "mysql://root@127.0.0.1:3307/mysql"};
  const domain::ConnectionDetails redis{"127.0.0.1", 6380, "", "", "0", "redis://127.0.0.1:6380"};
  auto text = [](const std::vector<EnvSource>& s) {
    return *FormatBlocks(ProjectEnv(s), "dotenv");
  };

  // The README's file: a cache first does not make DATABASE_URL a Redis address.
  EXPECT_EQ(text({{"shop-cache", "redis", redis}, {"shop-db", "postgresql", pg}}),
            "# shop-cache\nSHOP_CACHE_URL=redis://127.0.0.1:6380\nSHOP_CACHE_HOST=127.0.0.1\n"
            "SHOP_CACHE_PORT=6380\n"
            "# shop-db\nSHOP_DB_URL=postgresql://postgres@127.0.0.1:5433/postgres\n"
            "SHOP_DB_HOST=127.0.0.1\nSHOP_DB_PORT=5433\nSHOP_DB_USER=postgres\n"
            "SHOP_DB_DATABASE=postgres\n"
            "# shop-db, unprefixed\nDATABASE_URL=postgresql://postgres@127.0.0.1:5433/postgres\n"
            "PGHOST=127.0.0.1\nPGPORT=5433\nPGUSER=postgres\nPGDATABASE=postgres\n"
            "# shop-cache, unprefixed\nREDIS_URL=redis://127.0.0.1:6380\nREDIS_HOST=127.0.0.1\n"
            "REDIS_PORT=6380\n");

  const struct {
    const char* what;
    std::vector<EnvSource> in;
    std::string databaseURL;  // "" for none
    std::vector<std::string> prefixes;
  } cases[] = {
      {"only Redis", {{"cache", "redis", redis}}, "", {"CACHE_URL"}},
      {"first SQL one",
       {{"cache", "redis", redis}, {"a", "postgresql", pg}, {"b", "postgresql", pg2}},
       pg.URI,
       {"CACHE_URL", "A_URL", "B_URL"}},
      {"marked primary",
       {{"a", "postgresql", pg}, {"b", "postgresql", pg2, true}, {"m", "mysql", my}},
       pg2.URI,
       {"A_URL", "B_URL", "M_URL"}},
      {"one prefix twice",
       {{"a-b", "postgresql", pg}, {"a b", "postgresql", pg2}},
       pg.URI,
       {"A_B_URL", "A_B_2_URL"}},
      {"a name that is a plain variable's",
       {{"main", "postgresql", pg}, {"database", "mysql", my}, {"redis", "redis", redis}},
       pg.URI,
       {"MAIN_URL", "DATABASE_2_URL", "REDIS_URL"}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> seen;
    std::vector<std::string> prefixes;
    for (const EnvBlock& b : ProjectEnv(c.in)) {
      if (!b.comment.ends_with(", unprefixed")) prefixes.push_back(b.vars.front().first);
      for (const auto& [name, value] : b.vars) {
        const auto [at, fresh] = seen.emplace(name, value);
        EXPECT_TRUE(fresh || at->second == value) << c.what << ": " << name << " given twice";
      }
    }
    EXPECT_EQ(seen.contains("DATABASE_URL") ? seen["DATABASE_URL"] : "", c.databaseURL) << c.what;
    EXPECT_EQ(prefixes, c.prefixes) << c.what;
  }
  // A name with a line feed stays inside its comment.
  EXPECT_THAT(*FormatBlocks(ProjectEnv({{"x\ntouch PWNED", "redis", redis}}), "shell"),
              ::testing::StartsWith("# \"x\\ntouch PWNED\"\nexport X_TOUCH_PWNED_URL="));
}

// A password goes with its instance: under the prefix, and in the engine's own variable.
TEST(ProjectEnv, PasswordsStayWithTheirInstance) {
  const domain::ConnectionDetails pg{
      "127.0.0.1", 5433,       "postgres",
      "pw1",       "postgres", "postgresql://postgres:pw1@127.0.0.1:5433/postgres"};
  const domain::ConnectionDetails redis{"127.0.0.1", 6380, "default",
                                        "pw2",       "0",  "redis://default:pw2@127.0.0.1:6380"};
  EXPECT_EQ(
      *FormatBlocks(ProjectEnv({{"db", "postgresql", pg}, {"cache", "redis", redis}}), "dotenv"),
      "# db\nDB_URL=postgresql://postgres:pw1@127.0.0.1:5433/postgres\nDB_HOST=127.0.0.1\n"
      "DB_PORT=5433\nDB_USER=postgres\nDB_DATABASE=postgres\nDB_PASSWORD=pw1\n"
      "# cache\nCACHE_URL=redis://default:pw2@127.0.0.1:6380\nCACHE_HOST=127.0.0.1\n"
      "CACHE_PORT=6380\nCACHE_PASSWORD=pw2\n"
      "# db, unprefixed\nDATABASE_URL=postgresql://postgres:pw1@127.0.0.1:5433/postgres\n"
      "PGHOST=127.0.0.1\nPGPORT=5433\nPGUSER=postgres\nPGDATABASE=postgres\nPGPASSWORD=pw1\n"
      "# cache, unprefixed\nREDIS_URL=redis://default:pw2@127.0.0.1:6380\nREDIS_HOST=127.0.0.1\n"
      "REDIS_PORT=6380\nREDISCLI_AUTH=pw2\n");
}

}  // namespace
}  // namespace kelvarion::cli
