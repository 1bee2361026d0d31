/*
 * Checks that ParseAcceleration names a policy for each accepted spelling, padded and mixed-case
 * ones included, and returns nothing for near misses.
 */
#include "shell/acceleration.h"

#include <gtest/gtest.h>

namespace kelvarion::shell {
namespace {

TEST(ParseAcceleration, NamesThePolicyOrNothing) {
  const struct {
    const char* value;
    std::optional<WebKitHardwareAccelerationPolicy> policy;
  } cases[] = {
      {"", kDefaultAcceleration},
      {"never", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER},
      {"always", WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS},
      {" Always\n", WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS},
      {"on-demand", WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND},
      {"on", std::nullopt},
      {"1", std::nullopt},
      {"never-ever", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseAcceleration(c.value), c.policy) << '"' << c.value << '"';
}

}  // namespace
}  // namespace kelvarion::shell
