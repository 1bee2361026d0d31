// What a version the user asked for means among the versions offered: "latest" the newest,
// "16" the newest of the 16 series.
#include <algorithm>
#include <charconv>

#include "engines/installations.h"
#include "manager/manager.h"

namespace kelvarion::manager {

namespace {

// The version's numbers ("system-15.18-2" → 15, 18); nullopt for a text that is not
// numbers joined by dots.
std::optional<std::vector<long>> numbers(std::string_view version) {
  const std::string shown = engines::DisplayVersion(version);
  std::vector<long> out;
  for (size_t i = 0; i <= shown.size();) {
    const size_t dot = std::min(shown.find('.', i), shown.size());
    long n = 0;
    const auto [end, ec] = std::from_chars(shown.data() + i, shown.data() + dot, n);
    if (ec != std::errc() || end != shown.data() + dot) return std::nullopt;
    out.push_back(n);
    i = dot + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> ResolveVersion(const std::vector<std::string>& offered,
                                          const std::string& wanted) {
  if (std::find(offered.begin(), offered.end(), wanted) != offered.end()) return wanted;
  std::vector<long> series;
  if (wanted != "" && wanted != "latest") {
    auto parts = numbers(wanted);
    if (!parts) return std::nullopt;
    series = std::move(*parts);
  }
  // The newest of the series; between equal numbers the one offered first (an installed
  // engine, which needs no download).
  std::optional<std::string> best;
  std::vector<long> bestNumbers;
  for (const std::string& v : offered) {
    auto parts = numbers(v);
    if (!parts || parts->size() < series.size() ||
        !std::equal(series.begin(), series.end(), parts->begin()))
      continue;
    if (!best || *parts > bestNumbers) {
      best = v;
      bestNumbers = std::move(*parts);
    }
  }
  return best;
}

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  auto x = numbers(a), y = numbers(b);
  if (!x || !y) return std::nullopt;
  if (*x < *y) return -1;
  return *x == *y ? 0 : 1;
}

}  // namespace kelvarion::manager
