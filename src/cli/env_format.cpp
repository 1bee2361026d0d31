/*
 * Builds an instance's connection variables from the engine catalogue's names and writes them as
 * shell exports, dotenv lines or one JSON object. InstanceEnv looks up the engine's facts and adds
 * URL, host, port, user, database and, when there is one, the password. It skips any variable
 * whose catalogue name is empty. FormatEnv then quotes each value in the way its format reads it.
 */
#include "cli/env_format.h"

#include <fmt/format.h>

#include <cctype>

#include "domain/catalogue.h"

namespace kelvarion::cli {

EnvVars InstanceEnv(const domain::EngineType& engine, const domain::ConnectionDetails& cd) {
  EnvVars v;
  const domain::EngineFacts* facts = domain::FindEngine(engine);
  // An engine missing from the catalogue gives an empty list, so FormatEnv prints nothing, or "{}"
  // for json.
  if (facts == nullptr) return v;
  const auto add = [&](std::string_view name, const std::string& value) {
    // An empty catalogue name means the engine has no such variable, and the value is dropped.
    if (!name.empty()) v.emplace_back(std::string(name), value);
  };
  const domain::EngineEnvNames& names = facts->Env;
  add(names.URL, cd.URI);
  add(names.Host, cd.Host);
  add(names.Port, std::to_string(cd.Port));
  add(names.User, cd.User);
  add(names.Database, cd.Database);
  if (!cd.Password.empty()) add(facts->PasswordVariable, cd.Password);
  return v;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so a quote closes the run, adds an escaped
      // quote and reopens: it's becomes 'it'\''s'.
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
  // Single quotes only when the value holds none, since they cannot be escaped inside.
  if (s.find('\'') == std::string::npos) return "'" + s + "'";
  std::string out = "\"";
  for (char c : s) {
    // Escapes the four characters a double-quoted shell string would still interpret: a'$b becomes
    // "a'\$b".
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
    // Bytes that are not UTF-8 are replaced instead of making dump throw.
    out = j.dump(2, ' ', false, domain::Json::error_handler_t::replace) + "\n";
  } else {
    return base::Fail(fmt::format("unknown format \"{}\": use shell, dotenv or json", format));
  }
  return out;
}

}  // namespace kelvarion::cli
