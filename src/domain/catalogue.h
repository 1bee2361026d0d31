// What the program knows of each engine kind before any build of it is at hand: the names
// people read, the usual port, its clients and their password variable, whether it runs as
// root, the variables that hand an instance to an application, where a build keeps its
// server. This one table answers those
// questions for every package (the page keeps the same facts in frontend/src/lib/engines.json,
// checked against it); the port rule of instances lives beside it.
//
// Constant data; safe to use from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kelvarion::domain {

// The variables that hand an instance to an application (`kelvarion env`): "" where the
// engine has no such variable.
struct EngineEnvNames {
  std::string_view URL;  // the connection URI ("DATABASE_URL" for an SQL database)
  std::string_view Host, Port, User, Database;
};

// Where a build of the engine keeps its server executable, looked for in an unpacked
// archive's folder (engines/installations.h).
struct ServerLayout {
  std::span<const std::string_view> Names;    // the server's file names, tried in order
  std::span<const std::string_view> Folders;  // relative to the engine folder; "" = itself
  // Added to the message that no build of a version is there.
  std::string_view MissingHint;
};

struct EngineFacts {
  std::string_view Type;      // "postgresql": the stored and wire form (kPostgreSQL, ...)
  std::string_view Label;     // "PostgreSQL": in messages about the engine's builds
  std::string_view NameStem;  // "Postgres": the start of a suggested instance name
  int DefaultPort;            // where the port suggestion starts
  // "PGPASSWORD": the variable the engine's clients take the password from, so that it is
  // handed to them in their environment, never on a command line.
  std::string_view PasswordVariable;
  // The engine's own command-line clients, in the order they are looked for.
  std::span<const std::string_view> Clients;
  // Whether its servers refuse to run as root: then the engine is not offered to root.
  bool RefusesRoot;
  // An SQL database: it has users and databases, and its URI is a DATABASE_URL.
  bool SQL;
  EngineEnvNames Env;
  ServerLayout Server;
};

// Every engine kind, in the order the page lists them.
[[nodiscard]] std::span<const EngineFacts> Engines();

// The facts of `type`, or nullptr for a text that names no engine.
[[nodiscard]] const EngineFacts* FindEngine(std::string_view type);

// Whether the servers of `type` refuse to run as root, whether it is an SQL database (false
// for a text that names no engine).
[[nodiscard]] bool RefusesRoot(std::string_view type);
[[nodiscard]] bool IsSQL(std::string_view type);

// 5432 for "postgresql", 6379 for "redis", 3306 for "mysql" and "mariadb"; 0 for any
// other text.
[[nodiscard]] int DefaultPort(std::string_view type);

// The ports an instance may use: 1024 to 65535. Lower ports need privileges the engines
// are not run with.
inline constexpr int kMinPort = 1024;
inline constexpr int kMaxPort = 65535;
[[nodiscard]] constexpr bool ValidPort(int64_t port) {
  return port >= kMinPort && port <= kMaxPort;
}

}  // namespace kelvarion::domain
