#include "domain/catalogue.h"

#include <array>

namespace kelvarion::domain {
namespace {

constexpr std::array<EngineFacts, 4> kEngines = {{
    {"postgresql", "PostgreSQL", "Postgres", 5432},
    {"mysql", "MySQL", "MySQL", 3306},
    {"mariadb", "MariaDB", "MariaDB", 3306},
    {"redis", "Redis", "Redis", 6379},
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
