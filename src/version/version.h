// Which version of the program is running, and the user agent of its requests.
//
// The version text is settled once, on first use, and never changes afterwards: the
// descriptor compiled into the executable (app.json, key info.productVersion) wins; when
// it has no version, the first readable app.json with one in the working folder, its
// parent or its parent's parent is taken; with neither, "0.2.1-beta".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvarion::version {

inline constexpr const char* kDefaultVersion = "0.2.1-beta";
inline constexpr const char* kDescriptorFile = "app.json";

// The full version text, e.g. "0.2.1-beta".
[[nodiscard]] const std::string& FullVersion();
// The version without one leading "v", then one leading "V", cut before its first "-":
// "0.2.1-beta" gives "0.2.1".
[[nodiscard]] std::string ProductVersion();
[[nodiscard]] std::string ProductVersionOf(std::string_view full);
// "Kelvarion/<ProductVersion>".
[[nodiscard]] std::string UserAgent();

// The settling rule itself, for tests: `compiled` is the compiled-in descriptor text,
// `cwd` the folder where the search for a descriptor file starts.
[[nodiscard]] std::string SettleVersion(std::string_view compiled,
                                        const std::filesystem::path& cwd);

}  // namespace kelvarion::version
