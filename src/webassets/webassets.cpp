/*
 * Looks up embedded web files in a generated table. AllAssets exposes the table as a span, and
 * FindAsset binary-searches it by path.
 */
#include "webassets/webassets.h"

#include <algorithm>

#include "webassets/webassets_data.h"

namespace kelvarion::webassets {

std::span<const Asset> AllAssets() { return {detail::kAssets, detail::kAssetCount}; }

const Asset* FindAsset(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  // Dropping the leading slash first means both "/" and "" resolve to "index.html".
  if (path.empty()) path = "index.html";
  const auto all = AllAssets();
  // The generator writes the table sorted by path.
  const auto it = std::lower_bound(all.begin(), all.end(), path,
                                   [](const Asset& a, std::string_view p) { return a.path < p; });
  // lower_bound returns the nearest entry that is not smaller, so the exact match must be checked.
  if (it == all.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace kelvarion::webassets
