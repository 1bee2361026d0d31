// The data root and the fixed layout under it. Nothing is cached: every call reads the
// environment again, so a test (or a user) can point the program elsewhere at any time.
//
//   <root>/engines/<engine>-<version>   unpacked engine builds, shared by instances
//   <root>/instances/<id>               one folder per instance
//   <root>/updates                      downloaded installers
//   <root>/snapshots/<id>               the snapshots of one instance (made when needed)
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
[[nodiscard]] std::string SnapshotsRoot();
// The engine's folder, "<engines>/<engine>-<version>"; neither part is validated.
[[nodiscard]] std::string EnginePath(std::string_view engine, std::string_view version);
[[nodiscard]] std::string InstancePath(std::string_view id);
// The snapshots folder of the instance `id`, "<snapshots>/<id>"; `id` is not validated.
[[nodiscard]] std::string SnapshotsPath(std::string_view id);

// Creates the data root, engines, instances and updates folders, in that order; stops at the
// first failure. Existing folders are no failure. Each is made private to its owner (0700;
// missing parents of the root get the usual 0755); an existing data root that others may
// enter is closed to them, with one INFO line (a WARN when that fails).
[[nodiscard]] base::Status EnsureDirectories();

// Whether `text` may become one path segment although it came from outside (a version
// from the page or a manifest, an engine name): 1 to 64 characters, each a letter, a
// digit, '.', '-', '+' or '_', and neither "." nor "..".
[[nodiscard]] bool IsSafeSegment(std::string_view text);

// Succeeds only when `path` lies strictly below `root` once ".." is resolved and the
// links that exist are followed (in both), so that no text or link carries a path built
// under the data root elsewhere. Fails with "path %q is outside %q".
[[nodiscard]] base::Status StaysInside(const std::string& root, const std::string& path);

// Joins path elements with "/" and cleans the result lexically: repeated separators and
// "." elements go, ".." is resolved, no trailing separator.
[[nodiscard]] std::string Join(std::initializer_list<std::string_view> elements);
[[nodiscard]] std::string Clean(std::string_view path);

}  // namespace kelvarion::paths
