/*
 * Round-trip tests for RFC 3339 text: fraction trimming, zone offsets, a leap day, a time before
 * 1970, the zero time, malformed inputs, and clock order.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace kelvarion::base {
namespace {

TEST(Time, FormatDropsTrailingZerosOfTheFraction) {
  // Each case below reuses these whole seconds and swaps in only nanos.
  const auto base = ParseRFC3339("2025-03-01T09:30:00Z").value();
  const struct {
    int32_t nanos;
    std::string want;
  } cases[] = {
      {0, "2025-03-01T09:30:00Z"},
      {250'000'000, "2025-03-01T09:30:00.25Z"},
      {1, "2025-03-01T09:30:00.000000001Z"},
      {123'456'789, "2025-03-01T09:30:00.123456789Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(Time{base.seconds, c.nanos}), c.want);
    // The seconds-only form drops any fraction, so every case gives the same text.
    EXPECT_EQ(FormatRFC3339Seconds(Time{base.seconds, c.nanos}), "2025-03-01T09:30:00Z");
  }
}

TEST(Time, ParseConvertsOffsetsToUTCAndRoundTrips) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"2026-10-24T00:00:00Z", "2026-10-24T00:00:00Z"},
      {"2026-10-24T02:00:00+02:00", "2026-10-24T00:00:00Z"},
      {"2026-10-23T19:30:00-04:30", "2026-10-24T00:00:00Z"},
      {"2024-02-29T23:59:59.5Z", "2024-02-29T23:59:59.5Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  // Both offset cases land on midnight of the 24th in UTC. The leap day shows that ".5" formats
  // back unchanged.
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(FormatRFC3339(*t), c.want) << c.in;
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(Time, ParseRejectsMalformedText) {
  // Each input breaks one rule: no time, a space instead of T, no zone, an impossible day, hour
  // 24, an empty fraction, trailing text, and an offset without a colon.
  for (const char* in :
       {"", "yesterday", "2026-10-24", "2026-10-24 00:00:00Z", "2026-10-24T00:00:00",
        "2026-02-30T00:00:00Z", "2026-10-24T24:00:00Z", "2026-10-24T00:00:00.Z",
        "2026-10-24T00:00:00Zjunk", "2026-10-24T00:00:00+0200"}) {
    EXPECT_FALSE(ParseRFC3339(in).has_value()) << in;
  }
}

TEST(Time, NowIsUTCAndOrdered) {
  const Time a = Time::Now();
  const Time b = Time::Now();
  // Two reads in a row may be equal at the clock's resolution, hence LE rather than LT.
  EXPECT_LE(a, b);
  EXPECT_GT(a, Time::Zero());
  EXPECT_EQ(a.TruncateToSeconds().nanos, 0);
}

}  // namespace
}  // namespace kelvarion::base
