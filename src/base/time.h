// Points in time and their RFC 3339 text.
//
// Time holds whole seconds since the Unix epoch plus nanoseconds, so it covers the zero
// time (0001-01-01T00:00:00Z) that stands for "unknown" as well as the clock's full
// resolution. All text forms are UTC with the suffix "Z".
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvarion::base {

struct Time {
  std::chrono::sys_seconds seconds{};  // may be negative (before 1970)
  int32_t nanos = 0;                   // 0 … 999'999'999

  [[nodiscard]] static Time Now();
  // 0001-01-01T00:00:00Z, the value of an unknown time.
  [[nodiscard]] static Time Zero();
  [[nodiscard]] bool IsZero() const { return *this == Zero(); }
  [[nodiscard]] Time TruncateToSeconds() const { return Time{seconds, 0}; }

  auto operator<=>(const Time&) const = default;
};

// "2025-03-01T09:30:00.25Z": fractional seconds only when present, trailing zeros dropped.
[[nodiscard]] std::string FormatRFC3339(Time t);
// "2025-03-01T09:30:00Z": the fraction is dropped.
[[nodiscard]] std::string FormatRFC3339Seconds(Time t);
// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" and converts it to UTC.
[[nodiscard]] Result<Time> ParseRFC3339(std::string_view text);

}  // namespace kelvarion::base
