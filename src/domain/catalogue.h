// What the program knows of each engine kind before any build of it is at hand: the names
// people read, the usual port and its clients' password variable. This one table answers those
// questions for every package; the port rule of instances lives beside it.
//
// Constant data; safe to use from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kelvarion::domain {

struct EngineFacts {
  std::string_view Type;      // "postgresql": the stored and wire form (kPostgreSQL, ...)
  std::string_view Label;     // "PostgreSQL": in messages about the engine's builds
  std::string_view NameStem;  // "Postgres": the start of a suggested instance name
  int DefaultPort;            // where the port suggestion starts
  // "PGPASSWORD": the variable the engine's clients take the password from, so that it is
  // handed to them in their environment, never on a command line.
  std::string_view PasswordVariable;
};

// Every engine kind, in the order the page lists them.
[[nodiscard]] std::span<const EngineFacts> Engines();

// The facts of `type`, or nullptr for a text that names no engine.
[[nodiscard]] const EngineFacts* FindEngine(std::string_view type);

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
