#include "engines/installations.h"

#include <mutex>

#include "base/quote.h"
#include "engines/discovery.h"
#include "engines/support.h"
#include "paths/paths.h"

namespace kelvarion::engines {
namespace {

struct Table {
  std::mutex mu;
  bool published = false;
  std::vector<Installation> list;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

bool IsSystemVersion(std::string_view version) { return version.starts_with(kSystemVersionPrefix); }

std::string DisplayVersion(std::string_view version) {
  if (!IsSystemVersion(version)) return std::string(version);
  version.remove_prefix(kSystemVersionPrefix.size());
  return std::string(version.substr(0, version.find('-')));
}

std::string SeriesOf(const domain::EngineType& engine, std::string_view version) {
  const std::string plain = DisplayVersion(version);
  version = plain;
  const size_t first = version.find('.');
  const bool majorOnly = engine == domain::kPostgreSQL && version.substr(0, first).size() >= 2;
  if (majorOnly || first == std::string_view::npos) return std::string(version.substr(0, first));
  return std::string(version.substr(0, version.find('.', first + 1)));
}

void PublishInstallations(std::vector<Installation> list) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  t.list = std::move(list);
  t.published = true;
}

std::vector<Installation> KnownInstallations() {
  Table& t = table();
  std::lock_guard lock(t.mu);
  if (!t.published) {
    t.list = Discover(SystemDiscoveryOptions());
    t.published = true;
  }
  return t.list;
}

std::optional<Installation> FindInstallation(const domain::EngineType& engine,
                                             std::string_view id) {
  const std::vector<Installation> list = KnownInstallations();
  const std::string series = SeriesOf(engine, id);
  const Installation* same = nullptr;
  for (const Installation& in : list) {
    if (in.Engine != engine || !Exists(in.BinDir)) continue;
    if (in.ID == id) return in;
    if (same == nullptr && SeriesOf(engine, in.Version) == series) same = &in;
  }
  if (same != nullptr) return *same;
  return std::nullopt;
}

base::Result<std::string> DownloadFolder(const domain::EngineType& engine,
                                         std::string_view version) {
  if (!paths::IsSafeSegment(version)) return base::Fail("invalid version " + base::Quote(version));
  std::string folder = paths::EnginePath(engine, version);
  if (auto inside = paths::StaysInside(paths::EnginesRoot(), folder); !inside)
    return base::Fail(inside.error());
  return folder;
}

std::string EngineFolder(const domain::EngineType& engine, std::string_view version) {
  if (!IsSystemVersion(version)) return DownloadFolder(engine, version).value_or("");
  auto in = FindInstallation(engine, version);
  return in ? in->Folder : "";
}

}  // namespace kelvarion::engines
