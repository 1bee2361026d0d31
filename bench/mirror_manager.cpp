#include "mirror_manager.h"

#include <stdlib.h>

#include <chrono>
#include <thread>

namespace kelvarion::bench {

base::Result<std::shared_ptr<manager::Manager>> ManagerOnMirror(const std::string& mirrorRoot,
                                                                const std::string& configHome) {
  ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
  manager::Deps deps = manager::DefaultDeps();
  const std::string manifestURL = "file://" + mirrorRoot + "/manifest.json";
  // The fetcher ignores the URL it is given and always reads the mirror's file.
  deps.fetchManifest = [manifestURL](const std::string&) {
    return manifest::FetchFrom(manifestURL, "");
  };
  auto made = manager::Manager::New(nullptr, deps);
  if (!made) return made;
  // The mirror's manifest replaces the built-in one in the background.
  for (int i = 0; i < 400; ++i) {
    // Polled up to 400 times, 25 ms apart: about 10 s in all.
    const manifest::ManifestPtr held = (*made)->CurrentManifest();
    if (held->Engines) {
      for (const auto& entry : *held->Engines) {
        if (!MirrorVersions(**made, entry.first).empty()) return made;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return base::Fail("the engine mirror's manifest at " + manifestURL + " was not taken");
}

std::vector<std::string> MirrorVersions(const manager::Manager& m, const std::string& engine) {
  const manifest::ManifestPtr held = m.CurrentManifest();
  std::vector<std::string> found;
  for (const std::string& v : held->AvailableVersions(engine)) {
    auto entry = held->LookupPlatformEntry(engine, v);
    if (entry && entry->URL.starts_with("file://")) found.push_back(v);
  }
  return found;
}

}  // namespace kelvarion::bench
