/*
 * Builds the environment and the unstarted command for an engine's tools. PrepareEnv copies this
 * process's environment, then appends PATH with binDir first and LD_LIBRARY_PATH with binDir's
 * sibling lib folder first, then the caller's entries. Command pairs that list with a full
 * executable path and its arguments.
 */
#include "engines/env.h"

#include <filesystem>

#include "base/files.h"

namespace kelvarion::engines {
namespace {

std::string prepend(const std::string& first, const std::string& old) {
  return old.empty() ? first : first + ":" + old;
}

}  // namespace

std::vector<std::string> PrepareEnv(const std::string& binDir,
                                    const std::vector<std::string>& extra) {
  std::vector<std::string> env = process::Environ();
  // For binDir "/opt/e/bin" the parent is "/opt/e", so the library folder is "/opt/e/lib".
  const std::string libDir = (std::filesystem::path(binDir).parent_path() / "lib").string();
  env.push_back("PATH=" + prepend(binDir, base::Getenv("PATH")));
  env.push_back("LD_LIBRARY_PATH=" + prepend(libDir, base::Getenv("LD_LIBRARY_PATH")));
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

process::Command Command(const std::string& binDir, const std::string& exePath,
                         std::vector<std::string> args) {
  return process::Command{exePath, std::move(args), PrepareEnv(binDir), ""};
}

}  // namespace kelvarion::engines
