#include "engines/template.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/uuid.h"
#include "engines/installations.h"
#include "engines/support.h"
#include "paths/paths.h"
#include "process/process.h"

namespace kelvarion::engines {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTemplates = ".templates";
constexpr std::string_view kBuildPrefix = ".build-";  // + <pid>-<random>: a build under way
constexpr std::string_view kStalePrefix = ".stale-";  // a discarded template being removed
constexpr std::string_view kMark = "complete";
constexpr std::string_view kData = "data";

// "<what> <path>: <errno text>", as a failure any Result can return.
std::unexpected<base::Error> failErrno(std::string_view what, const std::string& path) {
  return base::Fail(fmt::format("{} {}: {}", what, path, base::ErrnoText(errno)));
}

// The digest of a server executable, computed once per file version in this process.
base::Result<std::string> serverDigest(const std::string& exe) {
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) return failErrno("stat", exe);
  struct Seen {
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtimeNs;
    std::string digest;
  };
  static std::mutex mu;
  static std::map<std::string, Seen> seen;
  const int64_t mtimeNs = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  {
    std::lock_guard lock(mu);
    if (auto it = seen.find(exe); it != seen.end() && it->second.dev == st.st_dev &&
                                  it->second.ino == st.st_ino && it->second.size == st.st_size &&
                                  it->second.mtimeNs == mtimeNs) {
      return it->second.digest;
    }
  }
  auto digest = base::FileSHA256(exe);
  if (!digest) return base::Fail(digest.error());
  std::lock_guard lock(mu);
  seen[exe] = Seen{st.st_dev, st.st_ino, st.st_size, mtimeNs, *digest};
  return digest;
}

struct Mark {
  std::string digest;
  TreeSize size;
};

std::string markText(const Mark& m) {
  return fmt::format("server-sha256 {}\nentries {}\nbytes {}\n", m.digest, m.size.entries,
                     m.size.bytes);
}

std::optional<Mark> readMark(const std::string& dir) {
  auto text = base::ReadFile(PathIn(dir, kMark));
  if (!text) return std::nullopt;
  Mark m;
  char digest[65] = {};
  long long entries = -1, bytes = -1;
  if (std::sscanf(text->c_str(), "server-sha256 %64s\nentries %lld\nbytes %lld\n", digest, &entries,
                  &bytes) != 3 ||
      entries < 0 || bytes < 0) {
    return std::nullopt;
  }
  return Mark{digest, {entries, bytes}};
}

// Moves a template out of its place (a creation copying it at the same time keeps its
// open files), then removes it.
void discard(const std::string& dir) {
  const std::string aside = PathIn(DirOf(dir), std::string(kStalePrefix) + base::NewUUID());
  std::error_code ec;
  if (::rename(dir.c_str(), aside.c_str()) == 0) fs::remove_all(aside, ec);
}

// Removes what builds cut short (their process gone) and discards left behind.
void removeAbandoned(const std::string& root, const std::string& engineDir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kBuildPrefix)) {
      int pid = 0;
      const char* first = name.data() + kBuildPrefix.size();
      std::from_chars(first, name.data() + name.size(), pid);
      if (pid <= 0 || process::Alive(pid)) continue;
      EndToolsOn(engineDir, entry.path().string());
    } else if (!name.starts_with(kStalePrefix)) {
      continue;
    }
    std::error_code rmEc;
    fs::remove_all(entry.path(), rmEc);
  }
}

// Where a data folder comes from: a template in place; this creation's own build, which
// becomes the data folder itself (its rename lost to a template that is no good); or, with
// no template folder to be made (a read-only engines folder), the tools run in place.
struct Source {
  enum Kind { kTemplate, kOwnBuild, kNoPlace };
  Kind kind = kTemplate;
  std::string dir;
  Mark mark;
};

base::Result<Source> ensureTemplate(const TemplateKey& key, const std::string& dir,
                                    const std::string& digest, mode_t dataMode,
                                    const BuildDataFolder& build) {
  if (auto m = readMark(dir); m && m->digest == digest) return Source{Source::kTemplate, dir, *m};
  const std::string root = DirOf(dir);
  if (!MkdirAll(root, 0755)) return Source{Source::kNoPlace, "", {}};
  removeAbandoned(root, key.engineDir);
  const std::string building =
      PathIn(root, fmt::format("{}{}-{}", kBuildPrefix, ::getpid(), base::NewUUID()));
  const std::string data = PathIn(building, kData);
  std::error_code ec;
  if (::mkdir(building.c_str(), 0755) != 0) return Source{Source::kNoPlace, "", {}};
  if (::mkdir(data.c_str(), dataMode) != 0 || ::chmod(data.c_str(), dataMode) != 0) {
    auto failed = failErrno("mkdir", data);
    fs::remove_all(building, ec);
    return failed;
  }
  Mark mark{digest, {}};
  base::Status built = build(data);
  if (built) {
    if (auto measured = MeasureTree(data)) {
      mark.size = *measured;
    } else {
      built = base::Fail(measured.error());
    }
  }
  if (built) built = WriteTextFile(PathIn(building, kMark), markText(mark));
  if (!built) {
    fs::remove_all(building, ec);
    return base::Fail(built.error());
  }
  // Another creation may have placed a good one meanwhile; a bad one makes room.
  if (auto m = readMark(dir); m && m->digest == digest) {
    fs::remove_all(building, ec);
    return Source{Source::kTemplate, dir, *m};
  }
  if (Exists(dir)) discard(dir);
  if (::rename(building.c_str(), dir.c_str()) == 0) return Source{Source::kTemplate, dir, mark};
  if (auto m = readMark(dir); m && m->digest == digest) {
    fs::remove_all(building, ec);
    return Source{Source::kTemplate, dir, *m};
  }
  return Source{Source::kOwnBuild, building, mark};
}

std::string folderName(std::string_view settings) {
  std::string out;
  for (char c : settings.substr(0, 64)) {
    const bool ok =
        std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '+';
    out += ok ? c : '_';
  }
  return out.empty() || out == "." || out == ".." ? "default" : out;
}

base::Status buildInPlace(const std::string& dest, mode_t dataMode, const BuildDataFolder& build) {
  if (::mkdir(dest.c_str(), dataMode) != 0 || ::chmod(dest.c_str(), dataMode) != 0)
    return failErrno("mkdir", dest);
  auto built = build(dest);
  std::error_code ec;
  if (!built) fs::remove_all(dest, ec);
  return built;
}

}  // namespace

std::string TemplateDir(const TemplateKey& key) {
  auto engineDir = DownloadFolder(key.engine, key.version);
  if (!engineDir) return "";
  // An installed engine has no folder in the data root, and gets none: its templates go
  // to a folder of their own beside the unpacked versions.
  const std::string root = IsSystemVersion(key.version)
                               ? PathIn(PathIn(paths::EnginesRoot(), kTemplates),
                                        fmt::format("{}-{}", key.engine, key.version))
                               : PathIn(*engineDir, kTemplates);
  return PathIn(root, folderName(key.settings));
}

base::Status InitializeFromTemplate(const TemplateKey& key, const std::string& dest,
                                    mode_t dataMode, const BuildDataFolder& build) {
  const std::string dir = TemplateDir(key);
  auto digest = serverDigest(key.serverExe);
  // Without a place or a digest no template can be trusted: the tools initialise as ever.
  if (dir.empty() || !digest) return buildInPlace(dest, dataMode, build);
  std::error_code ec;
  // A second round only after a copy that came short of the mark: that template is
  // discarded and built anew.
  for (int round = 0; round < 2; ++round) {
    auto source = ensureTemplate(key, dir, *digest, dataMode, build);
    if (!source) return base::Fail(source.error());
    if (source->kind == Source::kNoPlace) return buildInPlace(dest, dataMode, build);
    const std::string data = PathIn(source->dir, kData);
    if (source->kind == Source::kOwnBuild) {
      const bool moved = ::rename(data.c_str(), dest.c_str()) == 0;
      base::Status failed = base::Ok();
      if (!moved) failed = failErrno("rename", data);
      fs::remove_all(source->dir, ec);
      return failed;
    }
    auto copied = CopyTree(data, dest);
    if (copied && *copied == source->mark.size) return base::Ok();
    fs::remove_all(dest, ec);
    if (!copied) return base::Fail(base::Wrap(copied.error(), "copy template"));
    discard(dir);
  }
  return base::Fail(fmt::format("template {} does not copy whole", dir));
}

}  // namespace kelvarion::engines
