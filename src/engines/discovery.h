// Discovery of engine installations already on the machine.
//
// Looks in the places distributions, upstream package repositories, hand builds and
// Homebrew on Linux put engine servers, and on PATH:
//   PostgreSQL  /usr/lib/postgresql/<major>/bin, /usr/pgsql-<major>/bin, /usr/bin,
//               /usr/local/bin, /usr/local/pgsql/bin, Homebrew's opt/postgresql@<v>/bin
//   Redis       redis-server in /usr/bin, /usr/local/bin, Homebrew
//   MariaDB     mariadbd, or a mysqld whose --version says MariaDB, in /usr/sbin, /usr/bin,
//               /usr/local/{bin,sbin}, /usr/local/<name>/{bin,sbin}, Homebrew
//   MySQL       a mysqld whose --version says anything else, in the same places
// Nothing is run but each candidate's "--version" (with a time limit), and nothing is
// written. Links are followed, so one installation reached through several paths (a link
// in /usr/local/bin, /sbin on a merged /usr) is found once.
//
// Stateless; callable from any thread. A whole run takes one short program run per
// distinct server executable.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/installations.h"

namespace kelvarion::engines {

struct DiscoveryOptions {
  // Prefix of every place looked at, PATH folders included; "" is the real system. Only
  // tests set it, to lay out fake systems.
  std::string root;
  // PATH folders also searched (absolute ones only).
  std::vector<std::string> pathDirs;
  // How long one "--version" may take before it is killed and its program ignored.
  std::chrono::milliseconds versionTimeout{5000};
};

// The real system and this process's PATH; KELVARION_SYSTEM_ROOT, when set, is the prefix
// (tests point it at a folder of their own, so that what this machine has installed does
// not change what they see).
[[nodiscard]] DiscoveryOptions SystemDiscoveryOptions();

// Every distinct installation found, grouped by engine (postgresql, mariadb, mysql, redis)
// and newest version first within an engine. Ids are "system-<version>", with "-2", "-3"…
// added for further installations of the same version.
[[nodiscard]] std::vector<Installation> Discover(const DiscoveryOptions& options);

// What a server's --version text says: the engine and its version, or nothing when the
// text is not one of an engine this program runs. `server` is the program's file name
// ("postgres", "redis-server", "mariadbd", "mysqld").
struct VersionClaim {
  domain::EngineType engine;
  std::string version;
};
[[nodiscard]] std::optional<VersionClaim> ClassifyVersionText(std::string_view server,
                                                              std::string_view text);

}  // namespace kelvarion::engines
