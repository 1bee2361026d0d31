// Manifest documents from the network: parsing never crashes, and every version it keeps
// is a safe folder name with a platform entry that can be looked up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manifest/manifest.h"
#include "paths/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvarion;
  auto m = manifest::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m || !m->Engines) return 0;
  for (const auto& [engine, entry] : *m->Engines) {
    if (!paths::IsSafeSegment(engine)) std::abort();
    for (const std::string& version :
         manifest::AvailableVersionsFor(*m, engine, "linux-amd64", "")) {
      if (!paths::IsSafeSegment(version)) std::abort();
      (void)manifest::LookupPlatformEntryFor(*m, engine, version, "linux-arm64", "linux-amd64");
    }
  }
  return 0;
}
