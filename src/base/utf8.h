// Text from outside the program (engine logs, engine output, file names) is not always
// UTF-8, while every JSON text must be.
#pragma once

#include <string>
#include <string_view>

namespace kelvarion::base {

// `text` with every byte that is not part of a well-formed UTF-8 sequence (overlong forms,
// surrogates and code points past U+10FFFF included) replaced by U+FFFD, one for each
// such byte. Valid text comes back unchanged.
[[nodiscard]] std::string ValidUTF8(std::string_view text);

}  // namespace kelvarion::base
