/*
 * Pins the domain records and the engine catalogue to exact values: default ports, table order and
 * lookups, the port range, the password rule's accepted and rejected inputs with their messages,
 * and each record's JSON text. The JSON tests compare dump() strings, so key order and number
 * formatting are part of what is checked. The page test reads the file named by
 * KELVARION_PAGE_ENGINES, which the build must define, and requires its ports and engine list to
 * equal this table.
 */
#include "domain/domain.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "domain/catalogue.h"

namespace kelvarion::domain {
namespace {

// Every field is set to a distinct value, Password included, so the JSON test can show the
// password never appears.
Instance sample() {
  Instance in;
  in.ID = "0b6f2c4e-9a51-4c1d-8f0e-3a2b1c0d9e8f";
  in.Name = "Postgres 16";
  in.Engine = kPostgreSQL;
  in.Version = "16.4";
  in.Port = 5432;
  in.Status = kStatusRunning;
  in.DataDir = "/d/instances/x/data";
  in.ConfigDir = "/d/instances/x/config";
  in.LogDir = "/d/instances/x/logs";
  in.RunDir = "/d/instances/x/run";
  in.PID = 4242;
  // The .120 fraction lets the JSON test show the trailing zero being dropped.
  in.CreatedAt = base::ParseRFC3339("2025-03-01T09:30:00.120Z").value();
  in.UpdatedAt = base::ParseRFC3339("2025-03-01T09:31:00Z").value();
  in.Password = "never-in-json";
  return in;
}

TEST(Catalogue, DefaultPorts) {
  EXPECT_EQ(DefaultPort("postgresql"), 5432);
  EXPECT_EQ(DefaultPort("redis"), 6379);
  EXPECT_EQ(DefaultPort("mysql"), 3306);
  EXPECT_EQ(DefaultPort("mariadb"), 3306);
  EXPECT_EQ(DefaultPort("oracle"), 0);
}

TEST(Catalogue, EveryKindOnceWithItsNames) {
  std::vector<std::string_view> types;
  for (const EngineFacts& e : Engines()) types.push_back(e.Type);
  EXPECT_EQ(types, (std::vector<std::string_view>{kPostgreSQL, kMySQL, kMariaDB, kRedis}));
  ASSERT_NE(FindEngine("postgresql"), nullptr);
  EXPECT_EQ(FindEngine("postgresql")->Label, "PostgreSQL");
  EXPECT_EQ(FindEngine("postgresql")->NameStem, "Postgres");
  EXPECT_EQ(FindEngine("mariadb")->PasswordVariable, "MYSQL_PWD");
  EXPECT_EQ(FindEngine("redis")->PasswordVariable, "REDISCLI_AUTH");
  // No case folding: "PostgreSQL" is a label, not a type.
  EXPECT_EQ(FindEngine("PostgreSQL"), nullptr) << "types are exact texts";
  EXPECT_EQ(FindEngine(""), nullptr);
}

TEST(Catalogue, PortRule) {
  // The cases sit on both sides of 1024 and 65535, plus 0, -1 and 2^40, a value beyond int's range
  // that must still be rejected.
  const struct {
    int64_t port;
    bool valid;
  } cases[] = {{1023, false},  {1024, true}, {5432, true}, {65535, true},
               {65536, false}, {0, false},   {-1, false},  {int64_t{1} << 40, false}};
  for (const auto& c : cases) EXPECT_EQ(ValidPort(c.port), c.valid) << c.port;
}

TEST(DomainJson, InstanceHasEveryKeyInOrder) {
  // "never-in-json" must be absent from the dump, and created_at's .120Z comes out as .12Z.
  EXPECT_EQ(
      ToJson(sample()).dump(),
      R"({"id":"0b6f2c4e-9a51-4c1d-8f0e-3a2b1c0d9e8f","name":"Postgres 16",)"
      R"("engine":"postgresql","version":"16.4","port":5432,"status":"running",)"
      R"("data_dir":"/d/instances/x/data","config_dir":"/d/instances/x/config",)"
      R"("log_dir":"/d/instances/x/logs","run_dir":"/d/instances/x/run","pid":4242,)"
      R"("created_at":"2025-03-01T09:30:00.12Z","updated_at":"2025-03-01T09:31:00Z","lastError":""})");
  domain::Instance failed = sample();
  failed.LastError = "server exited unexpectedly: signal: killed";
  EXPECT_EQ(ToJson(failed)["lastError"], "server exited unexpectedly: signal: killed");
}

TEST(Domain, PasswordRule) {
  // Accepted cases are one character, every ASCII punctuation mark including quotes and backslash,
  // and exactly 128 characters. Rejected cases are empty, 129 characters, a space, a newline and a
  // UTF-8 é.
  const struct {
    std::string password;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"x", nullptr},
      {"Az09-_~!@#$%^&*()'\"\\;:,.<>/?{}[]|`+=", nullptr},
      {std::string(128, 'p'), nullptr},
      {"",
       "the password cannot be empty: without one, every user of this machine could use the "
       "database"},
      {std::string(129, 'p'), "the password may hold at most 128 characters"},
      {"two words", "the password may hold only printable ASCII characters, without blanks"},
      {"line\nfeed", "the password may hold only printable ASCII characters, without blanks"},
      {"caf\xc3\xa9", "the password may hold only printable ASCII characters, without blanks"},
  };
  for (const auto& c : cases) {
    auto st = CheckPassword(c.password);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.password;
    } else {
      // ASSERT stops the case before error() is read from a status that succeeded.
      ASSERT_FALSE(st) << c.password;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(DomainJson, InstanceListIsNullWhenEmpty) {
  // Empty gives null, and a non-empty list keeps one element per instance.
  EXPECT_TRUE(ToJson(std::vector<Instance>{}).is_null());
  EXPECT_EQ(ToJson(std::vector<Instance>{sample(), sample()}).size(), 2u);
}

TEST(DomainJson, ShutdownResultOmitsEmptyError) {
  // With an empty Error, the error key is left out entirely.
  ShutdownResult ok{"id1", "Redis", kRedis, true, ""};
  EXPECT_EQ(ToJson(ok).dump(),
            R"({"instance_id":"id1","name":"Redis","engine":"redis","success":true})");
  ShutdownResult failed{"id2", "Maria", kMariaDB, false, "stop timed out"};
  EXPECT_EQ(ToJson(failed).dump(),
            R"({"instance_id":"id2","name":"Maria","engine":"mariadb","success":false,)"
            R"("error":"stop timed out"})");
}

TEST(DomainJson, ProgressAndConnectionDetails) {
  // bytes_total -1 passes through unchanged, and a Percent of 0 dumps as 0.0 because it is a
  // double.
  DownloadProgress p{kMySQL, "8.4.2", 1024, -1, 0, "downloading", "Downloading..."};
  EXPECT_EQ(ToJson(p).dump(),
            R"({"engine":"mysql","version":"8.4.2","bytes_done":1024,"bytes_total":-1,)"
            R"("percent":0.0,"phase":"downloading","message":"Downloading..."})");
  // Redis details carry an empty user and password, and database "0".
  ConnectionDetails cd{"127.0.0.1", 6379, "", "", "0", "redis://127.0.0.1:6379/0"};
  EXPECT_EQ(ToJson(cd).dump(),
            R"({"host":"127.0.0.1","port":6379,"user":"","password":"","database":"0",)"
            R"("uri":"redis://127.0.0.1:6379/0"})");
}

TEST(Instance, CountsAsRunning) {
  // A stopped instance with a PID does not count, so a leftover PID matters only together with the
  // error status.
  const struct {
    const char* status;
    int pid;
    bool want;
  } cases[] = {
      {kStatusRunning, 0, true},      {kStatusStarting, 0, true}, {kStatusStopping, 7, true},
      {kStatusError, 7, true},        {kStatusError, 0, false},   {kStatusStopped, 7, false},
      {kStatusDownloading, 0, false},
  };
  for (const auto& c : cases) {
    Instance in;
    in.Status = c.status;
    in.PID = c.pid;
    EXPECT_EQ(in.CountsAsRunning(), c.want) << c.status << " pid " << c.pid;
  }
}

// The page keeps the facts it shares with this table in its own file (its engine catalogue
// reads them from there): the two must say the same, in the same order.
TEST(Catalogue, ThePagesEngineFactsAreThisTables) {
  // KELVARION_PAGE_ENGINES is a path the build supplies. The test fails here if the file cannot be
  // read.
  auto text = base::ReadFile(KELVARION_PAGE_ENGINES);
  ASSERT_TRUE(text) << text.error().message();
  const Json page = Json::parse(*text);
  EXPECT_EQ(page.at("minPort"), kMinPort);
  EXPECT_EQ(page.at("maxPort"), kMaxPort);
  Json table = Json::array();
  for (const EngineFacts& e : Engines()) {
    // Only type, label, nameStem and port are shared with the page. The other facts are not
    // compared.
    table.push_back(
        {{"type", e.Type}, {"label", e.Label}, {"nameStem", e.NameStem}, {"port", e.DefaultPort}});
  }
  // Array equality requires the same engines, in the same order, with nothing extra.
  EXPECT_EQ(page.at("engines"), table);
}

// What the command line's `sql`, `env` and the root rule read from the table.
TEST(Catalogue, ClientsVariablesAndTheRootRule) {
  ASSERT_EQ(FindEngine("mariadb")->Clients.size(), 2u);
  EXPECT_EQ(FindEngine("mariadb")->Clients[0], "mariadb");
  EXPECT_EQ(FindEngine("redis")->Env.URL, "REDIS_URL");
  EXPECT_EQ(FindEngine("mysql")->Env.Port, "MYSQL_TCP_PORT");
  for (const EngineFacts& e : Engines()) {
    EXPECT_FALSE(e.Clients.empty()) << e.Type;
    // For every engine, the SQL flag and DATABASE_URL as its URL variable must agree.
    EXPECT_EQ(e.SQL, e.Env.URL == "DATABASE_URL") << e.Type << ": only an SQL database's URI";
    // Redis is the only engine allowed to run as root.
    EXPECT_EQ(RefusesRoot(e.Type), e.Type != kRedis) << e.Type;
  }
  EXPECT_FALSE(RefusesRoot("nosuch"));
  EXPECT_FALSE(IsSQL("redis"));
  EXPECT_TRUE(IsSQL("mariadb"));
}

}  // namespace
}  // namespace kelvarion::domain
