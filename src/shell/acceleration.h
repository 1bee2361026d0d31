// The web view's hardware-acceleration policy: whether WebKit draws the page through GL
// compositing.
//
// The page is a flat list with a few dialogs; drawn without GL it looks the same, paints
// its first frame sooner and the web process needs far less memory (no GL context, no
// compositor thread). So acceleration is off unless the environment variable
// KELVARION_HARDWARE_ACCELERATION asks for "always" or "on-demand" (or says "never").
// Any other value is refused with a WARN line and the default stays.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string_view>

namespace kelvarion::shell {

inline constexpr const char* kAccelerationVariable = "KELVARION_HARDWARE_ACCELERATION";
inline constexpr WebKitHardwareAccelerationPolicy kDefaultAcceleration =
    WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;

// The policy a value of the variable names; the default for an empty value; nothing for a
// value that names none.
[[nodiscard]] std::optional<WebKitHardwareAccelerationPolicy> ParseAcceleration(
    std::string_view value);

// The policy from the environment (see above).
[[nodiscard]] WebKitHardwareAccelerationPolicy AccelerationFromEnvironment();

}  // namespace kelvarion::shell
