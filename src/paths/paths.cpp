/*
 * Builds every path under the data root from the environment. Paths are cleaned with lexical
 * joins, and text from outside is checked before it becomes a path segment. StaysInside resolves
 * links and ".." in both paths before it compares them. EnsureDirectories creates the root through
 * makeRoot, then the subfolders, each with mode 0700.
 */
#include "paths/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "base/quote.h"

namespace kelvarion::paths {
namespace fs = std::filesystem;

// lexically_normal keeps a trailing separator, for example "/a/b/" stays "/a/b/", so the loop
// strips it. The size guard keeps "/" itself.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// Empty elements are skipped entirely, so an empty home gives a relative path. When every element
// is empty the result is "" rather than ".".
std::string Join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  return joined.empty() ? std::string() : Clean(joined);
}

bool IsSafeSegment(std::string_view text) {
  // An empty or overlong text, "." and ".." are refused first. Every remaining character must be
  // in the allowed set, so '/', '\\', NUL, spaces and non-ASCII bytes are all refused.
  if (text.empty() || text.size() > 64 || text == "." || text == "..") return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '+' || c == '_';
    if (!ok) return false;
  }
  return true;
}

base::Status StaysInside(const std::string& root, const std::string& path) {
  std::error_code ec;
  // Absolute first, so a relative root and path compare from the same folder.
  const fs::path realRoot = fs::weakly_canonical(fs::absolute(root, ec), ec);
  std::error_code pathEc;
  // weakly_canonical follows the links that exist and keeps a tail that does not exist yet, so a
  // folder that is still to be made can be checked.
  const fs::path realPath = fs::weakly_canonical(fs::absolute(path, pathEc), pathEc);
  if (!ec && !pathEc) {
    const fs::path rel = realPath.lexically_relative(realRoot);
    // An empty rel means no relative path exists between the two. "." means the path is the root
    // itself, and a leading ".." means the path is above the root. All three fail.
    if (!rel.empty() && rel != "." && *rel.begin() != "..") return base::Ok();
  }
  return base::Fail(fmt::format("path {} is outside {}", base::Quote(path), base::Quote(root)));
}

namespace {

// HOME wins even when it disagrees with the password database. The database is only a fallback.
std::string homeDir() {
  std::string home = base::Getenv("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "";  // leaves a path relative to the working folder, as an unknown home would
}

// The data root holds the instances' data and passwords: made for its owner alone, and an
// older one, made readable to others, is tightened. The folders above it are the user's
// and keep the usual mode.
base::Status makeRoot(const std::string& root) {
  std::error_code ec;
  fs::create_directories(fs::path(root).parent_path(), ec);  // 0777 less the umask
  if (ec) return base::Fail(fmt::format("mkdir {}: {}", root, ec.message()));
  // mkdir applies the umask, which can only remove bits, so a new root gets at most 0700. EEXIST
  // falls through to the check of the existing folder.
  if (::mkdir(root.c_str(), 0700) == 0) return base::Ok();
  if (const int err = errno; err != EEXIST)
    return base::Fail(fmt::format("mkdir {}: {}", root, base::ErrnoText(err)));
  struct stat st {};
  // stat follows links, so a link to a directory is accepted as the root.
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(fmt::format("mkdir {}: Not a directory", root));
  }
  // With no group or other bits set there is nothing to tighten.
  if ((st.st_mode & 077) == 0) return base::Ok();
  // Masking with 07700 keeps the owner and special bits and clears group and other. For example,
  // 0755 becomes 0700.
  if (::chmod(root.c_str(), st.st_mode & 07700) != 0) {
    base::LogWarn("data root {} is open to other users and could not be closed: {}", root,
                  base::ErrnoText(errno));
    // A root that cannot be tightened is still usable, so the failure is only logged.
    return base::Ok();
  }
  base::LogInfo("data root {} was open to other users; it is now private to its owner", root);
  return base::Ok();
}

}  // namespace

std::string AppDataRoot() {
  // The override is returned as given, with no cleaning, so a trailing slash stays.
  if (std::string dir = base::Getenv("KELVARION_DATA_DIR"); !dir.empty()) return dir;
  // A relative XDG_DATA_HOME is ignored and falls through to the home folder.
  if (std::string xdg = base::Getenv("XDG_DATA_HOME"); !xdg.empty() && xdg.front() == '/') {
    return Join({xdg, "kelvarion"});
  }
  return Join({homeDir(), ".local", "share", "kelvarion"});
}

std::string EnginesRoot() { return Join({AppDataRoot(), "engines"}); }
std::string InstancesRoot() { return Join({AppDataRoot(), "instances"}); }
std::string UpdatesRoot() { return Join({AppDataRoot(), "updates"}); }
std::string SnapshotsRoot() { return Join({AppDataRoot(), "snapshots"}); }

// The two parts are joined with '-', so "postgresql" and "16.4" give "postgresql-16.4".
std::string EnginePath(std::string_view engine, std::string_view version) {
  const std::string name = std::string(engine) + "-" + std::string(version);
  return Join({EnginesRoot(), name});
}

std::string InstancePath(std::string_view id) { return Join({InstancesRoot(), id}); }
std::string SnapshotsPath(std::string_view id) { return Join({SnapshotsRoot(), id}); }

// The root is made first so that it is private before anything is created inside it. The snapshots
// folder is not created here.
base::Status EnsureDirectories() {
  if (auto st = makeRoot(AppDataRoot()); !st) return st;
  for (const std::string& dir : {EnginesRoot(), InstancesRoot(), UpdatesRoot()}) {
    if (auto st = base::MkdirAll(dir, 0700); !st) return st;
  }
  return base::Ok();
}

}  // namespace kelvarion::paths
