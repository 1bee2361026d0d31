// Real engines for tests: the engine mirror built by scripts/engine-mirror, and a sandbox
// in which a test runs engine instances.
//
// The mirror is a folder holding relocatable engine archives and a manifest.json whose
// "linux-amd64" entries point at them with file:// addresses. Tests unpack an engine
// version into a data root of their own, or serve the mirror over HTTP on 127.0.0.1 (the
// manifest's addresses rewritten to that server) to exercise downloads.
//
// Tests that need the mirror start with KELVARION_NEED_ENGINE_MIRROR(mirror): without the
// mirror they fail under CI=true, and are skipped otherwise (a developer without it).
//
// Objects of these types are used by one test thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "domain/domain.h"
#include "engines/engine.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace kelvarion::testing {

class EngineMirror {
 public:
  // The mirror named by KELVARION_ENGINE_MIRROR, else ~/.cache/kelvarion/engine-mirror.
  EngineMirror();
  explicit EngineMirror(std::filesystem::path root);

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::filesystem::path ManifestPath() const { return root_ / "manifest.json"; }
  // Whether the manifest is there and readable.
  [[nodiscard]] bool Present() const;
  // Whether a missing mirror fails the tests (CI=true) instead of skipping them.
  [[nodiscard]] static bool Required();

  // The engine's versions in manifest order ("linux-amd64").
  [[nodiscard]] std::vector<std::string> Versions(const std::string& engine) const;
  // The archive of an engine version in the mirror, and its SHA-256 digest (lower-case hex).
  [[nodiscard]] base::Result<std::filesystem::path> ArchivePath(const std::string& engine,
                                                                const std::string& version) const;
  [[nodiscard]] base::Result<std::string> SHA256(const std::string& engine,
                                                 const std::string& version) const;

  // Unpacks an engine version into `enginesRoot`/<engine>-<version> (the engine folder the
  // adapters look in) and returns that folder.
  [[nodiscard]] base::Result<std::filesystem::path> Unpack(
      const std::string& engine, const std::string& version,
      const std::filesystem::path& enginesRoot) const;

  // Lists the build of `version` a second time, as version `as` (after the engine's others),
  // in what Versions, ManifestFor and Serve give: a newer version to move an instance to
  // where the mirror holds one version only.
  void AddVersion(const std::string& engine, const std::string& version, const std::string& as);

  // The manifest text with every archive address under `baseURL` (e.g. "http://127.0.0.1:PORT").
  [[nodiscard]] std::string ManifestFor(const std::string& baseURL) const;
  // Serves GET /manifest.json (rewritten to the server's own address) and GET /binaries/...
  // on `server`; call before server.Start(). The manifest's address is then
  // server.URL("/manifest.json").
  void Serve(TestHTTPServer& server) const;

 private:
  // The manifest as served: the file's, with the versions added.
  [[nodiscard]] base::Result<domain::Json> manifest() const;

  std::filesystem::path root_;
  struct added {
    std::string engine, version, as;
  };
  std::vector<added> added_;  // set before the manifest is served
};

// Stops the test (failing under CI, else skipping) when the mirror is missing.
#define KELVARION_NEED_ENGINE_MIRROR(mirror)                         \
  do {                                                               \
    if (!(mirror).Present()) {                                       \
      if (::kelvarion::testing::EngineMirror::Required()) {          \
        FAIL() << "engine mirror missing at " << (mirror).root()     \
               << " (run scripts/engine-mirror)";                    \
      }                                                              \
      GTEST_SKIP() << "engine mirror missing at " << (mirror).root() \
                   << " (run scripts/engine-mirror)";                \
    }                                                                \
  } while (0)

// A port on 127.0.0.1 that nothing listens on right now.
[[nodiscard]] int FreePort();

// A data root of its own for one test: KELVARION_DATA_DIR points at `rootName` inside a
// fresh temporary folder for the sandbox's life (a name with quotes or blanks tests paths).
class EngineSandbox {
 public:
  explicit EngineSandbox(const std::string& rootName = "data");

  [[nodiscard]] std::filesystem::path root() const { return dir_.path() / rootName_; }
  [[nodiscard]] std::filesystem::path EnginesRoot() const { return root() / "engines"; }
  // An instance record with the standard layout (<root>/instances/<id>/data, config, logs,
  // run), a free port, a fresh password and no folders made yet.
  [[nodiscard]] domain::Instance NewInstance(const std::string& engine, const std::string& version,
                                             const std::string& name = "test instance") const;

 private:
  TempDir dir_;
  std::string rootName_;
  EnvGuard env_;
};

// A server started by a test, stopped when the test ends however it ends: the adapter's
// Stop first, then SIGKILL to the recorded process should it still live.
class ServerGuard {
 public:
  ServerGuard(const engines::engineRunner& adapter, domain::Instance in)
      : adapter_(adapter), in_(std::move(in)) {}
  ServerGuard(const ServerGuard&) = delete;
  ServerGuard& operator=(const ServerGuard&) = delete;
  ~ServerGuard();

  // Starts the server, records its process id, waits up to `seconds` for IsRunning, then
  // gives it the instance's password (ApplyPassword), as the manager does.
  [[nodiscard]] base::Status StartAndWait(int seconds = 30);
  [[nodiscard]] const domain::Instance& instance() const { return in_; }
  [[nodiscard]] int pid() const { return in_.PID; }

 private:
  const engines::engineRunner& adapter_;
  domain::Instance in_;
};

}  // namespace kelvarion::testing
