// Small text helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvarion::base {

// Without leading and trailing white space (ASCII blanks and the no-break space).
[[nodiscard]] std::string TrimSpace(std::string_view s);
// ASCII letters turned to lower case; other bytes unchanged.
[[nodiscard]] std::string ToLower(std::string_view s);
// Every byte but the unreserved ones of a URI (letters, digits, '-', '.', '_', '~') as %XX.
[[nodiscard]] std::string PercentEncode(std::string_view s);
[[nodiscard]] std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace kelvarion::base
