/*
 * Locates the program's executables from the path the kernel gives for the running one, checking
 * candidate places in order and accepting only regular files that this process may execute.
 */
#include "programs/programs.h"

#include <unistd.h>

#include <filesystem>

namespace kelvarion::programs {
namespace {

namespace fs = std::filesystem;

bool executable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string Self() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "" : exe.string();
}

std::string Helper(const char* name) {
  const fs::path self = Self();
  if (self.empty()) return "";
  const fs::path dir = self.parent_path();
  // A sibling in the same folder is preferred over the installed helper folder.
  for (const fs::path& p : {dir / name, dir.parent_path() / kHelperDir / name}) {
    if (executable(p)) return p.string();
  }
  return "";
}

std::string CoreProgram() {
  const fs::path self = Self();
  if (self.empty() || (self.filename() != kWindowName && self.filename() != kServeName))
    return self.string();
  const fs::path dir = self.parent_path();
  // <prefix>/lib/kelvarion/<helper>: two folders up is the prefix.
  for (const fs::path& p : {dir / kCoreName, dir.parent_path().parent_path() / "bin" / kCoreName}) {
    if (executable(p)) return p.string();
  }
  return self.string();
}

}  // namespace kelvarion::programs
