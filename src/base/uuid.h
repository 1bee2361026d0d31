// Random identifiers and secrets, from OpenSSL's generator (seeded by the system's random
// source).
#pragma once

#include <string>

namespace kelvarion::base {

// A random version-4 UUID in its 36-character lower-case hyphenated form. The bytes come
// from OpenSSL's generator; should it ever fail, the process ends (an id that may repeat
// would mix two instances' folders).
[[nodiscard]] std::string NewUUID();

// A new secret of 192 random bits as 32 URL-safe characters (A-Z a-z 0-9 '-' '_'), so that
// it needs no escaping in a URI, a configuration file or a shell word. Ends the process
// when the generator fails, as NewUUID does.
[[nodiscard]] std::string NewSecret();

}  // namespace kelvarion::base
