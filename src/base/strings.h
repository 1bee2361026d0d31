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
// Whether the text holds a control character: a byte below 0x20, DEL, or a C1 control
// (U+0080 to U+009F) in UTF-8. A line feed in a name would end a line of shell code, an
// escape sequence would rewrite the terminal.
[[nodiscard]] bool HasControlCharacter(std::string_view s);

}  // namespace kelvarion::base
