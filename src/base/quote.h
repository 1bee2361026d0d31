// Double-quoted text with backslash escapes, the form messages use for names and versions
// ("engine \"foo\" not found in manifest").
#pragma once

#include <string>
#include <string_view>

namespace kelvarion::base {

// Quotes `text` the way Go's %q verb does: printable characters stay, `"` and `\` are
// escaped, \a \b \f \n \r \t \v use their short forms, other control characters and
// invalid UTF-8 bytes become \xNN, and non-printable non-ASCII characters \uNNNN or
// \UNNNNNNNN.
[[nodiscard]] std::string Quote(std::string_view text);

}  // namespace kelvarion::base
