/*
 * Maps the text of the acceleration variable to a WebKit policy, falling back to the default with
 * a warning when the text names no policy.
 */
#include "shell/acceleration.h"

#include "base/files.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"

namespace kelvarion::shell {

std::optional<WebKitHardwareAccelerationPolicy> ParseAcceleration(std::string_view value) {
  // Case and surrounding blanks are ignored, so " Always\n" names always, and an empty or blank
  // value gives the default.
  const std::string v = base::ToLower(base::TrimSpace(value));
  if (v.empty()) return kDefaultAcceleration;
  if (v == "never") return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  if (v == "always") return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  if (v == "on-demand") return WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
  return std::nullopt;
}

WebKitHardwareAccelerationPolicy AccelerationFromEnvironment() {
  const std::string value = base::Getenv(kAccelerationVariable);
  if (auto policy = ParseAcceleration(value)) return *policy;
  base::LogWarn("{}={} is not one of never, always, on-demand; hardware acceleration stays off",
                kAccelerationVariable, base::Quote(value));
  return kDefaultAcceleration;
}

}  // namespace kelvarion::shell
