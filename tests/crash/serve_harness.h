// `kelvarion serve` as a child process over a data root of the test's own, for tests that
// kill the program at any moment and start it again: the program's method table over HTTP,
// and what really runs under the data root's engine folders, read from /proc.
//
// Used by one test thread; calls made on other threads go through Call, which is safe to
// use concurrently.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "domain/domain.h"

namespace kelvarion::testing {

class Serve {
 public:
  // `root`: the data root (KELVARION_DATA_DIR); `manifestURL`: the manifest to use.
  Serve(std::filesystem::path root, std::string manifestURL);
  Serve(const Serve&) = delete;
  Serve& operator=(const Serve&) = delete;
  ~Serve();  // kills a program still running

  // Starts the program and waits until it serves (up to 60 s; start-up reconciles first).
  void Start();
  // SIGKILL, as a crash or a power loss would end it; returns once it is gone.
  void Kill();
  // SIGTERM, the quit path; returns whether the program ended within 40 s.
  bool Quit();
  [[nodiscard]] int pid() const { return pid_; }

  // Calls a bound method; the answer's "result", or throws with its "error" (or with why
  // the call failed: the program may have been killed meanwhile).
  domain::Json Call(const std::string& method, const domain::Json& args) const;
  // The same, giving the error message instead of throwing ("" on success).
  std::string CallError(const std::string& method, const domain::Json& args) const;

 private:
  std::filesystem::path root_;
  std::string manifestURL_;
  std::filesystem::path log_;
  int pid_ = 0;
  int port_ = 0;
};

// A top-level process running an executable of the data root's engine folders: a server or
// a tool (its engine parent, such as a postmaster's children, is left out).
struct EngineProcess {
  int pid = 0;
  std::string exe;
  std::string cwd;
};
[[nodiscard]] std::vector<EngineProcess> EngineProcesses(const std::filesystem::path& enginesRoot);

// Ends every process of the data root's engine folders (test clean-up).
void KillEngineProcesses(const std::filesystem::path& enginesRoot);

}  // namespace kelvarion::testing
