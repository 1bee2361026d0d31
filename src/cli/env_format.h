// The environment a program needs to reach an instance: for an SQL engine DATABASE_URL and
// the variables its own clients read (PGHOST, MYSQL_TCP_PORT, ...), for Redis REDIS_URL,
// REDIS_HOST and REDIS_PORT; written for a shell (`eval "$(kelvarion env NAME)"`), for a
// .env file, or as JSON. Pure functions.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "domain/domain.h"

namespace kelvarion::cli {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// The variables of one instance, in a fixed order; a password only when there is one.
[[nodiscard]] EnvVars InstanceEnv(const domain::EngineType& engine,
                                  const domain::ConnectionDetails& cd);

// "shell": export lines whose values are single-quoted, safe for eval whatever they hold.
// "dotenv": NAME=value lines, quoted where a value needs it. "json": one object.
// Fails for another format name.
[[nodiscard]] base::Result<std::string> FormatEnv(const EnvVars& vars, const std::string& format);

// A text as one single-quoted shell word.
[[nodiscard]] std::string ShellQuote(const std::string& s);

}  // namespace kelvarion::cli
