#include "downloader/downloader.h"
#include "manager/manager.h"

namespace kelvarion::manager {

Deps DefaultDeps() {
  Deps d;
  d.download = [](const manifest::PlatformEntry& entry, const std::string& dest, const ProgressFunc& progress) {
    return downloader::Download(entry.URL, entry.SHA256, dest, progress);
  };
  d.fetchManifest = [] { return manifest::Fetch(); };
  return d;
}

}  // namespace kelvarion::manager
