// Runs the real `kelvarion` program as a separate process for the command-line tests:
// with a data root, a runtime folder and the engine mirror's manifest of its own, its
// standard output and error kept apart, standard input not a terminal.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kelvarion::testing {

struct Ran {
  int code = -1;
  std::string out, err;
};

class CliHarness {
 public:
  // `manifest`: the file:// address of the manifest to use.
  explicit CliHarness(const std::string& manifest);
  ~CliHarness();  // stops a serve still running and every instance left running

  [[nodiscard]] std::filesystem::path root() const { return dir_.path() / "data"; }
  [[nodiscard]] std::vector<std::string> Env() const;

  // Runs `kelvarion args…` to its end. `prefix` goes before the program (e.g. setpriv …).
  Ran Run(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) const;
  // Runs a program (full path first) to its end.
  Ran Exec(std::vector<std::string> argv) const;
  // Runs a bash script with `kelvarion` on PATH and the harness's environment.
  Ran Bash(const std::string& script) const;

  // Starts `kelvarion serve` and waits for its "serving on" line (given in `firstLine`, or the
  // last line when none came); false when it could not start.
  // `prefix` goes before the program (e.g. prlimit …), `args` after "serve".
  bool StartServe(std::string* firstLine = nullptr, const std::vector<std::string>& prefix = {},
                  const std::vector<std::string>& args = {});
  void StopServe();
  [[nodiscard]] pid_t servePid() const { return serve_; }

  // Starts a program in the background with both streams to `outFd` (read end returned).
  static pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     int* outFd);

 private:
  TempDir dir_;
  std::string manifest_;
  pid_t serve_ = -1;
  int serveOut_ = -1;
};

}  // namespace kelvarion::testing
