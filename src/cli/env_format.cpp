#include "cli/env_format.h"

#include <fmt/format.h>

#include <cctype>

namespace kelvarion::cli {

EnvVars InstanceEnv(const domain::EngineType& engine, const domain::ConnectionDetails& cd) {
  const std::string port = std::to_string(cd.Port);
  // DATABASE_URL is an SQL database's: an application given a Redis address there would
  // take it for its database.
  EnvVars v;
  if (engine != domain::kRedis) v.emplace_back("DATABASE_URL", cd.URI);
  auto add = [&](const char* name, const std::string& value) { v.emplace_back(name, value); };
  if (engine == domain::kPostgreSQL) {
    add("PGHOST", cd.Host);
    add("PGPORT", port);
    add("PGUSER", cd.User);
    add("PGDATABASE", cd.Database);
    if (!cd.Password.empty()) add("PGPASSWORD", cd.Password);
  } else if (engine == domain::kRedis) {
    add("REDIS_URL", cd.URI);
    add("REDIS_HOST", cd.Host);
    add("REDIS_PORT", port);
    if (!cd.Password.empty()) add("REDISCLI_AUTH", cd.Password);
  } else if (engine == domain::kMySQL || engine == domain::kMariaDB) {
    add("MYSQL_HOST", cd.Host);
    add("MYSQL_TCP_PORT", port);
    add("MYSQL_USER", cd.User);
    add("MYSQL_DATABASE", cd.Database);
    if (!cd.Password.empty()) add("MYSQL_PWD", cd.Password);
  }
  return v;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

namespace {

bool plainDotenv(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && std::string_view("_-.:/@%+,=").find(char(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

// Quoted so that a shell reading the file with `set -a; . ./.env` gets the same text as a
// dotenv reader: single quotes where the value allows, else double quotes with escapes.
std::string dotenvValue(const std::string& s) {
  if (plainDotenv(s)) return s;
  if (s.find('\'') == std::string::npos) return "'" + s + "'";
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

base::Result<std::string> FormatEnv(const EnvVars& vars, const std::string& format) {
  std::string out;
  if (format == "shell") {
    for (const auto& [k, v] : vars) out += fmt::format("export {}={}\n", k, ShellQuote(v));
  } else if (format == "dotenv") {
    for (const auto& [k, v] : vars) out += fmt::format("{}={}\n", k, dotenvValue(v));
  } else if (format == "json") {
    domain::Json j = domain::Json::object();
    for (const auto& [k, v] : vars) j[k] = v;
    out = j.dump(2, ' ', false, domain::Json::error_handler_t::replace) + "\n";
  } else {
    return base::Fail(fmt::format("unknown format \"{}\": use shell, dotenv or json", format));
  }
  return out;
}

}  // namespace kelvarion::cli
