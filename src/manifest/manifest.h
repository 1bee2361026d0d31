// The release manifest: which engine versions exist, where each version's archive lives
// per platform with its SHA-256 digest, and the newest release of the program itself.
//
// A copy is compiled into the executable (Default); a fresh one is fetched over the
// network (Fetch). A Manifest is never changed once made: callers share it through
// ManifestPtr from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelvarion::manifest {

struct PlatformEntry {
  std::string URL;         // ends in ".zip" (any case): zip archive; otherwise tar.gz
  std::string SHA256;      // 64 lower-case hex characters
  std::string BinSubpath;  // carried, not used: the adapters find their programs
  std::string LibSubpath;
};

struct VersionEntry {
  std::string Version;  // compared byte for byte
  std::map<std::string, PlatformEntry> Platforms;
};

struct EngineManifest {
  std::vector<VersionEntry> Versions;  // offered in this order, never sorted
};

struct AppPlatformEntry {
  std::string URL;
  std::string SHA256;
};

struct AppUpdateInfo {
  std::string Version;
  std::string Name;
  bool Mandatory = false;
  std::string MinVersion;
  std::string URL;
  std::string Notes;
  std::string PublishedAt;
  std::map<std::string, AppPlatformEntry> Platforms;
};

struct Manifest {
  int SchemaVersion = 0;
  std::string UpdatedAt;
  std::optional<AppUpdateInfo> App;
  // nullopt when the document has no "engines" key.
  std::optional<std::map<std::string, EngineManifest>> Engines;

  [[nodiscard]] bool HasEngines() const { return Engines && !Engines->empty(); }
  // The engine's versions that have an entry for this platform, in list order; when none
  // has, every version of the engine (its download then fails in LookupPlatformEntry).
  [[nodiscard]] std::vector<std::string> AvailableVersions(const std::string& engine) const;
  // The platform entry of the first version whose text equals `version`.
  [[nodiscard]] base::Result<PlatformEntry> LookupPlatformEntry(const std::string& engine,
                                                                const std::string& version) const;
};

using ManifestPtr = std::shared_ptr<const Manifest>;

// The platform key of this build: "linux-amd64" or "linux-arm64".
[[nodiscard]] const char* PlatformKey();
// The key an arm64 build falls back to for a version without its own entry; "" elsewhere.
[[nodiscard]] const char* FallbackPlatformKey();

inline constexpr std::chrono::seconds kFetchTimeout{5};
// A fetched document above this size is refused unread: its address is outside input, and
// a real manifest (a few versions of four engines) is kilobytes.
inline constexpr size_t kMaxManifestBytes = size_t{64} << 20;

// The compiled-in copy, parsed anew; an empty manifest (no app, empty engines) should it
// ever fail to parse.
[[nodiscard]] ManifestPtr Default();
// Fetches KELVARION_MANIFEST_URL when set and not empty, else the default address with
// the fallback address as second try. Fails with "manifest fetch: <first error>".
[[nodiscard]] base::Result<ManifestPtr> Fetch();
// Fetch with the address chosen in the settings: KELVARION_MANIFEST_URL when set and not
// empty, else `configuredURL` when not empty (no second try), else the default addresses.
[[nodiscard]] base::Result<ManifestPtr> Fetch(const std::string& configuredURL);
// Fetch's algorithm with explicit addresses; `fallback` empty means no second try.
[[nodiscard]] base::Result<ManifestPtr> FetchFrom(const std::string& url,
                                                  const std::string& fallback);
// The fetched copy when it lists at least one engine, else Default().
[[nodiscard]] ManifestPtr Load();
// Load()->AvailableVersions(engine): a network fetch at every call.
[[nodiscard]] std::vector<std::string> EngineVersions(const std::string& engine);
// AvailableVersions on a reference that may be empty (then: no versions).
[[nodiscard]] std::vector<std::string> AvailableVersions(const ManifestPtr& m,
                                                         const std::string& engine);
// The engine's versions that have an entry for this platform, in list order, and nothing
// else (none for an empty reference): the versions that can be downloaded here.
[[nodiscard]] std::vector<std::string> Builds(const ManifestPtr& m, const std::string& engine);

// Parses a manifest document (one JSON value; anything after it is ignored).
[[nodiscard]] base::Result<Manifest> Parse(std::string_view text);

// The same lookups for an explicit platform key pair, so every build's rule can be tested.
[[nodiscard]] std::vector<std::string> BuildsFor(const Manifest& m, const std::string& engine,
                                                 const std::string& key,
                                                 const std::string& fallbackKey);
[[nodiscard]] std::vector<std::string> AvailableVersionsFor(const Manifest& m,
                                                            const std::string& engine,
                                                            const std::string& key,
                                                            const std::string& fallbackKey);
[[nodiscard]] base::Result<PlatformEntry> LookupPlatformEntryFor(const Manifest& m,
                                                                 const std::string& engine,
                                                                 const std::string& version,
                                                                 const std::string& key,
                                                                 const std::string& fallbackKey);

}  // namespace kelvarion::manifest
