// Random identifiers.
#pragma once

#include <string>

namespace kelvarion::base {

// A random version-4 UUID in its 36-character lower-case hyphenated form. The bytes come
// from OpenSSL's generator; should it ever fail, the process ends (an id that may repeat
// would mix two instances' folders).
[[nodiscard]] std::string NewUUID();

}  // namespace kelvarion::base
