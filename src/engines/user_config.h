// The user's layer of an instance's configuration.
//
// Every instance has two configuration files: the managed one, written anew at each start,
// which holds only the keys this program must own (listen address, port, the data, run and
// log folders, sockets, the pid and authentication files), and the user's file beside it,
// created once with the starting values and never regenerated. The managed file takes the
// user's in before its own keys, so that those win; a user setting of a managed key is
// reported (ManagedKeysSet) and has no effect.
//
// The texts here are the engines' own file formats; a value from outside goes into a file
// only through FormatSetting, which quotes it, and only after CheckSetting, so that no value
// or key can add a line of its own. Stateless; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/domain.h"

namespace kelvarion::engines {

enum class ConfigSyntax {
  kPostgres,    // name = value, a value in single quotes ('' and backslash escapes)
  kRedis,       // name word word ..., words in double quotes with backslash escapes
  kOptionFile,  // [group] lines, then name = value (the MySQL family's option files)
};

struct Setting {
  std::string Key;    // as written
  std::string Value;  // unquoted; Redis's words joined by one blank
};

// The settings of `text` in file order. For option files only those of the groups a
// server reads ([mysqld], [server], [mariadbd], [mariadb] and their versioned forms).
[[nodiscard]] std::vector<Setting> ParseSettings(std::string_view text, ConfigSyntax syntax);

// The key as the engine compares it: lower case; for option files also '-' read as '_'
// and without a "loose" prefix.
[[nodiscard]] std::string NormalKey(std::string_view key, ConfigSyntax syntax);

// The keys of `managed` (normal form) that `settings` set, each once, in file order.
[[nodiscard]] std::vector<std::string> ManagedKeysSet(const std::vector<Setting>& settings,
                                                      const std::vector<std::string>& managed,
                                                      ConfigSyntax syntax);

// Fails unless `key` is a setting name (letters, digits, '_', '-', '.'; at most 128) and
// `value` holds no control character (a line feed would start a line of its own).
[[nodiscard]] base::Status CheckSetting(std::string_view key, std::string_view value);

// One line (without its line feed) that sets `key` to `value`, the value quoted.
// REQUIRES: CheckSetting(key, value) passed.
[[nodiscard]] std::string FormatSetting(std::string_view key, std::string_view value,
                                        ConfigSyntax syntax);

// `text` with `key` set to `value` (every earlier line of the key removed, the new line in
// place of its last one, or appended), or with every line of `key` removed when `value` is
// empty. Comments and other lines stay as they were.
// REQUIRES: CheckSetting(key, *value) passed.
[[nodiscard]] std::string WithSetting(std::string_view text, std::string_view key,
                                      const std::optional<std::string>& value, ConfigSyntax syntax);

// Writes `text` to `path` when no file is there; an existing file is never touched. Fails
// with "create <path>: <reason>".
[[nodiscard]] base::Status CreateUserFile(const std::string& path, std::string_view text);

// The user's file of `in` with the managed keys it sets: a line in the instance's own log
// ("kelvarion.log" in its LogDir) naming each, since the managed value is used instead.
void ReportManagedKeys(const domain::Instance& in, std::string_view file,
                       const std::vector<std::string>& keys);

// Appends "<RFC 3339 time> Kelvarion: <text>" to the instance's "kelvarion.log".
void NoteInInstanceLog(const domain::Instance& in, std::string_view text);

}  // namespace kelvarion::engines
