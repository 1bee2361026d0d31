// What the benchmark programs share: milliseconds from clock readings and the median of
// their rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace kelvarion::bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The middle value; with an even count, the mean of the two middle ones.
inline double Median(std::vector<double> v) {
  std::ranges::sort(v);
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace kelvarion::bench
