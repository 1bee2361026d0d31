// The user's configuration files: reading them as each engine does, changing one key, and
// values from outside that must stay one value on one line.
#include "engines/user_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "support/test_support.h"

namespace kelvarion::engines {
namespace {

using ::testing::ElementsAre;

// Flattens parsed settings into "key=value" strings so a whole parse can be compared in one
// ElementsAre; a key without a value comes out as "key=".
std::vector<std::string> keyValues(const std::vector<Setting>& settings) {
  std::vector<std::string> out;
  for (const Setting& s : settings) out.push_back(s.Key + "=" + s.Value);
  return out;
}

TEST(UserConfig, ReadsEachEnginesSyntax) {
  // For kPostgres the equals sign may be left out, a trailing # comment is dropped, and a doubled
  // quote inside single quotes reads back as one, so 'a, ''b''' gives a, 'b'.
  EXPECT_THAT(keyValues(ParseSettings("# c\nmax_connections = 50\nwork_mem '4MB' # note\n"
                                      "search_path = 'a, ''b'''\nport=1\n",
                                      ConfigSyntax::kPostgres)),
              ElementsAre("max_connections=50", "work_mem=4MB", "search_path=a, 'b'", "port=1"));
  // Redis keeps the rest of the line as one value, so "save 300 1" gives 300 1, and "" gives an
  // empty value.
  EXPECT_THAT(keyValues(ParseSettings("save 300 1\nmaxmemory \"100mb\"\n# x\nlogfile \"\"\n",
                                      ConfigSyntax::kRedis)),
              ElementsAre("save=300 1", "maxmemory=100mb", "logfile="));
  // Only the groups a server reads count.
  EXPECT_THAT(keyValues(ParseSettings("[client]\nport = 9\n[mariadbd]\nmax-connections = 7\n"
                                      "skip-name-resolve\n[mysqld-10.11]\nsql_mode = \"A,B\"\n",
                                      ConfigSyntax::kOptionFile)),
              ElementsAre("max-connections=7", "skip-name-resolve=", "sql_mode=A,B"));
}

TEST(UserConfig, ManagedKeysAreFoundInTheirEnginesSpelling) {
  const auto settings =
      ParseSettings("[mysqld]\nBind-Address = 0.0.0.0\nloose-port = 1\nport = 2\nx = 1\n",
                    ConfigSyntax::kOptionFile);
  // Bind-Address and loose-port count as bind_address and port, so case, dashes and the loose-
  // prefix do not hide a managed key; port, set twice, is listed once, and x is not managed.
  EXPECT_THAT(ManagedKeysSet(settings, {"bind_address", "port"}, ConfigSyntax::kOptionFile),
              ElementsAre("bind_address", "port"));
}

TEST(UserConfig, ChangingOneKeyKeepsTheRestOfTheFile) {
  // A nullopt value removes the key; WORK_MEM removing work_mem shows the match ignores case.
  const struct {
    ConfigSyntax syntax;
    std::string before;
    std::string key;
    std::optional<std::string> value;
    std::string after;
  } cases[] = {
      {ConfigSyntax::kPostgres, "# mine\nwork_mem = 4MB\nfsync = on\nwork_mem = 8MB\n", "work_mem",
       "16MB", "# mine\nfsync = on\nwork_mem = '16MB'\n"},
      {ConfigSyntax::kPostgres, "fsync = on\n", "work_mem", "1MB",
       "fsync = on\nwork_mem = '1MB'\n"},
      {ConfigSyntax::kPostgres, "# a\nwork_mem = 4MB\n", "WORK_MEM", std::nullopt, "# a\n"},
      {ConfigSyntax::kRedis, "save 300 1\nappendonly no\n", "save", "3600 1 300 100",
       "save \"3600\" \"1\" \"300\" \"100\"\nappendonly no\n"},
      {ConfigSyntax::kRedis, "appendonly no\n", "save", "", "appendonly no\nsave \"\"\n"},
      {ConfigSyntax::kOptionFile, "[mariadbd]\nmax-connections = 5\n[client]\nport = 1\n",
       "max_connections", "9", "[mariadbd]\nmax_connections = \"9\"\n[client]\nport = 1\n"},
      {ConfigSyntax::kOptionFile, "[client]\nport = 1\n", "sql_mode", "",
       "[client]\nport = 1\n\n[mysqld]\nsql_mode = \"\"\n"},
  };
  for (const auto& c : cases) {
    // Both old work_mem lines give way to one quoted line at the end, Redis quotes each word of a
    // value, and an option file without a server group gets a [mysqld] group after a blank line.
    EXPECT_EQ(WithSetting(c.before, c.key, c.value, c.syntax), c.after) << c.before;
  }
}

TEST(UserConfig, AValueFromOutsideStaysOneValueOnOneLine) {
  // A newline would let the value add a second setting line; the key must be one non-empty word,
  // dots allowed.
  EXPECT_FALSE(CheckSetting("work_mem", "1MB\nshared_preload_libraries = 'x'"));
  EXPECT_FALSE(CheckSetting("work_mem\nport", "1"));
  EXPECT_FALSE(CheckSetting("a = b", "1"));
  EXPECT_FALSE(CheckSetting("", "1"));
  ASSERT_TRUE(CheckSetting("cron.database_name", "x"));
  // Quotes and backslashes are escaped: read back, the value is what was given.
  const std::string hostile = R"(a' b" \c # d ; e)";
  // The option file needs a [mysqld] header because only server groups are read back.
  for (ConfigSyntax syntax : {ConfigSyntax::kPostgres, ConfigSyntax::kOptionFile}) {
    const std::string text =
        WithSetting(syntax == ConfigSyntax::kOptionFile ? "[mysqld]\n" : "", "k", hostile, syntax);
    const auto settings = ParseSettings(text, syntax);
    ASSERT_EQ(settings.size(), 1u) << text;
    EXPECT_EQ(settings[0].Value, hostile) << text;
  }
  // Quotes, a space and a trailing backslash in a Redis value must come back as written.
  const auto redis = ParseSettings(FormatSetting("k", "\"x\" y\\", ConfigSyntax::kRedis) + "\n",
                                   ConfigSyntax::kRedis);
  ASSERT_EQ(redis.size(), 1u);
  EXPECT_EQ(redis[0].Value, "\"x\" y\\");
}

TEST(UserConfig, TheFileIsMadeOnceAndNeverWrittenAgain) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "user.conf").string();
  // A file that already exists counts as success but keeps its content, so "first" survives; a
  // missing folder fails.
  ASSERT_TRUE(CreateUserFile(path, "first\n"));
  ASSERT_TRUE(CreateUserFile(path, "second\n"));
  EXPECT_EQ(base::ReadFile(path).value_or(""), "first\n");
  EXPECT_FALSE(CreateUserFile((dir.path() / "missing" / "f").string(), "x"));
}

}  // namespace
}  // namespace kelvarion::engines
