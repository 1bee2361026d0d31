// The data root and the fixed layout under it. Nothing is cached: every call reads the
// environment again, so a test (or a user) can point the program elsewhere at any time.
//
//   <root>/engines/<engine>-<version>   unpacked engine builds, shared by instances
//   <root>/instances/<id>               one folder per instance
//   <root>/updates                      downloaded installers
//   <root>/kelvarion.db                 the store
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvarion::paths {

// KELVARION_DATA_DIR when set and not empty, used unchanged; else $XDG_DATA_HOME/kelvarion
// when XDG_DATA_HOME is an absolute path; else $HOME/.local/share/kelvarion.
[[nodiscard]] std::string AppDataRoot();
[[nodiscard]] std::string EnginesRoot();
[[nodiscard]] std::string InstancesRoot();
[[nodiscard]] std::string UpdatesRoot();
// The engine's folder, "<engines>/<engine>-<version>"; neither part is validated.
[[nodiscard]] std::string EnginePath(std::string_view engine, std::string_view version);
[[nodiscard]] std::string InstancePath(std::string_view id);

// Creates the data root, engines, instances and updates folders (0755, with parents), in
// that order; stops at the first failure. Existing folders are no failure.
[[nodiscard]] base::Status EnsureDirectories();

// Joins path elements with "/" and cleans the result lexically: repeated separators and
// "." elements go, ".." is resolved, no trailing separator.
[[nodiscard]] std::string Join(std::initializer_list<std::string_view> elements);
[[nodiscard]] std::string Clean(std::string_view path);

}  // namespace kelvarion::paths
