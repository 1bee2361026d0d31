// The engine an adapter serves, for tests that walk a table of adapters (the program knows
// it by the key of its adapters' table).
#pragma once

#include <string>

#include "domain/domain.h"
#include "engines/engine.h"
#include "engines/mariadb/mariadb.h"
#include "engines/mysql/mysql.h"
#include "engines/postgres/postgres.h"
#include "engines/redis/redis.h"

namespace kelvarion::testing {

inline std::string EngineOf(const engines::engineRunner& adapter) {
  if (dynamic_cast<const engines::postgres::Adapter*>(&adapter) != nullptr)
    return domain::kPostgreSQL;
  if (dynamic_cast<const engines::mysql::Adapter*>(&adapter) != nullptr) return domain::kMySQL;
  if (dynamic_cast<const engines::mariadb::Adapter*>(&adapter) != nullptr) return domain::kMariaDB;
  if (dynamic_cast<const engines::redis::Adapter*>(&adapter) != nullptr) return domain::kRedis;
  return "unknown";
}

}  // namespace kelvarion::testing
