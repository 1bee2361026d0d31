#include "base/log.h"

#include <unistd.h>

#include <string>

#include "base/files.h"

namespace kelvarion::base {

void LogLine(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix).append(message).push_back('\n');
  // One write keeps concurrent lines whole; a diagnostic that cannot be written is dropped.
  (void)WriteAll(STDERR_FILENO, line);
}

}  // namespace kelvarion::base
