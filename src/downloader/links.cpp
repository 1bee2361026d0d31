// The symbolic links of a tar archive, made last and judged by where they lead in the
// final layout of the engine folder.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "base/log.h"
#include "base/quote.h"
#include "downloader/internal.h"
#include "paths/paths.h"

namespace kelvarion::downloader {
namespace fs = std::filesystem;

namespace {

// Whether `rel` (clean, relative) names the root or a place inside it.
bool isInside(const fs::path& rel) { return !rel.empty() && *rel.begin() != ".."; }

// Creates the folders of `rel` below `root` one by one; fails when any of them exists as
// something other than a real folder, so that nothing is ever made through a link.
bool makeRealDirs(const fs::path& root, const fs::path& rel) {
  fs::path at = root;
  for (const fs::path& part : rel) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (::mkdir(at.c_str(), 0755) != 0) return false;
  }
  return true;
}

void drop(const PendingLink& link, std::string_view why) {
  base::LogWarn("unpack: dropping link {} -> {}: {}", base::Quote(link.path),
                base::Quote(link.text), why);
}

}  // namespace

void placeLinks(const std::string& folder, const std::vector<PendingLink>& links) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return;
  std::vector<const PendingLink*> made;
  for (const PendingLink& link : links) {
    const fs::path rel = fs::path(link.path).lexically_normal();
    // Read as text first: a link that climbs out of the folder by name would lead
    // elsewhere once the folder is renamed into place, whatever it finds today.
    const fs::path lexical = (rel.parent_path() / link.text).lexically_normal();
    if (!isInside(rel) || rel == "." || fs::path(link.text).is_absolute() || !isInside(lexical)) {
      drop(link, "it leads outside the engine folder");
      continue;
    }
    if (!makeRealDirs(root, rel.parent_path())) {
      drop(link, "it would be made through another link");
      continue;
    }
    if (::symlink(link.text.c_str(), (root / rel).c_str()) != 0) {
      drop(link, "its place is taken");
      continue;
    }
    made.push_back(&link);
  }
  // Followed for real, links can still chain out ("l1 -> .", "l1/l1/rt -> ../.."); removing
  // one can only make another dangle, but the walk repeats until nothing changes.
  for (bool changed = true; changed;) {
    changed = false;
    for (auto it = made.begin(); it != made.end();) {
      const fs::path at = root / fs::path((*it)->path).lexically_normal();
      // The target resolved from the link's own folder, every existing link on the way
      // followed: a dangling link is judged by where it would lead, too.
      std::error_code resolveEc;
      const fs::path real = fs::weakly_canonical(at.parent_path() / (*it)->text, resolveEc);
      if (!resolveEc && isInside(real.lexically_relative(root))) {
        ++it;
        continue;
      }
      ::unlink(at.c_str());
      drop(**it, "it leads outside the engine folder");
      it = made.erase(it);
      changed = true;
    }
  }
}

}  // namespace kelvarion::downloader
