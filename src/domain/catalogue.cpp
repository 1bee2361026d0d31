#include "domain/catalogue.h"

#include <array>

namespace kelvarion::domain {
namespace {

constexpr std::array<EngineFacts, 4> kEngines = {{
    {"postgresql", "PostgreSQL", "Postgres", 5432, "PGPASSWORD"},
    {"mysql", "MySQL", "MySQL", 3306, "MYSQL_PWD"},
    {"mariadb", "MariaDB", "MariaDB", 3306, "MYSQL_PWD"},
    {"redis", "Redis", "Redis", 6379, "REDISCLI_AUTH"},
}};

}  // namespace

std::span<const EngineFacts> Engines() { return kEngines; }

const EngineFacts* FindEngine(std::string_view type) {
  for (const EngineFacts& e : kEngines) {
    if (e.Type == type) return &e;
  }
  return nullptr;
}

int DefaultPort(std::string_view type) {
  const EngineFacts* e = FindEngine(type);
  return e == nullptr ? 0 : e->DefaultPort;
}

}  // namespace kelvarion::domain
