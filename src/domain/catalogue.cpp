/*
 * Holds the one constant table of engine facts and the lookups over it. Each EngineFacts refers
 * through spans to the namespace-scope constexpr arrays above it, which live for the whole
 * program. FindEngine is a linear, exact, case-sensitive match on Type. RefusesRoot, IsSQL and
 * DefaultPort all go through FindEngine and answer false or 0 for a text that names no engine.
 */
#include "domain/catalogue.h"

#include <array>

namespace kelvarion::domain {
namespace {

constexpr std::array<std::string_view, 1> kPostgresClients{"psql"};
constexpr std::array<std::string_view, 1> kMySQLClients{"mysql"};
// MariaDB's own client name comes first, and the MySQL name is the second choice.
constexpr std::array<std::string_view, 2> kMariaDBClients{"mariadb", "mysql"};
constexpr std::array<std::string_view, 1> kRedisClients{"redis-cli"};

constexpr std::array<std::string_view, 1> kPostgresServer{"postgres"};
constexpr std::array<std::string_view, 1> kMySQLServer{"mysqld"};
// Same order for the server: mariadbd first, then mysqld.
constexpr std::array<std::string_view, 2> kMariaDBServer{"mariadbd", "mysqld"};
constexpr std::array<std::string_view, 1> kRedisServer{"redis-server"};
// The folders looked in first; past them the search goes one level down (engines::FindBinDir).
constexpr std::array<std::string_view, 3> kPostgresFolders{"bin", "pgsql/bin", ""};
constexpr std::array<std::string_view, 2> kBinOrTop{"bin", ""};

// MySQL and MariaDB hand an instance over through the same variable names, so both entries share
// this value.
constexpr EngineEnvNames kMySQLEnv{"DATABASE_URL", "MYSQL_HOST", "MYSQL_TCP_PORT", "MYSQL_USER",
                                   "MYSQL_DATABASE"};

// DATABASE_URL is an SQL database's: an application given a Redis address there would take
// it for its database.
constexpr std::array<EngineFacts, 4> kEngines = {{
    {"postgresql",
     "PostgreSQL",
     "Postgres",
     5432,
     "PGPASSWORD",
     kPostgresClients,
     true,
     true,
     {"DATABASE_URL", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE"},
     {kPostgresServer, kPostgresFolders, " (download first)"}},
    {"mysql",
     "MySQL",
     "MySQL",
     3306,
     "MYSQL_PWD",
     kMySQLClients,
     true,
     true,
     kMySQLEnv,
     {kMySQLServer, kBinOrTop, ""}},
    {"mariadb",
     "MariaDB",
     "MariaDB",
     3306,
     "MYSQL_PWD",
     kMariaDBClients,
     true,
     true,
     kMySQLEnv,
     {kMariaDBServer, kBinOrTop, ""}},
    {"redis",
     "Redis",
     "Redis",
     6379,
     "REDISCLI_AUTH",
     kRedisClients,
     false,
     false,
     {"REDIS_URL", "REDIS_HOST", "REDIS_PORT", "", ""},
     {kRedisServer, kBinOrTop, ""}},
}};

}  // namespace

// The span views the static table itself, so it stays valid for the program's life.
std::span<const EngineFacts> Engines() { return kEngines; }

// The returned pointer points into the static table, so callers may keep it.
const EngineFacts* FindEngine(std::string_view type) {
  for (const EngineFacts& e : kEngines) {
    if (e.Type == type) return &e;
  }
  return nullptr;
}

bool RefusesRoot(std::string_view type) {
  const EngineFacts* e = FindEngine(type);
  // A type that names no engine counts as not refusing root.
  return e != nullptr && e->RefusesRoot;
}

bool IsSQL(std::string_view type) {
  const EngineFacts* e = FindEngine(type);
  return e != nullptr && e->SQL;
}

int DefaultPort(std::string_view type) {
  const EngineFacts* e = FindEngine(type);
  return e == nullptr ? 0 : e->DefaultPort;
}

}  // namespace kelvarion::domain
