// A small file of names, one a line, that the manager keeps beside an instance's settings
// (the keys waiting for a restart, the libraries added to a preload setting). A missing
// file is an empty list. The names come from checked keys and offered extension names,
// never holding a line feed.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "engines/support.h"

namespace kelvarion::manager {

[[nodiscard]] inline std::vector<std::string> ReadNameList(const std::string& path) {
  std::vector<std::string> names;
  const std::string text = base::ReadFile(path).value_or("");
  for (size_t at = 0; at < text.size();) {
    const size_t nl = std::min(text.find('\n', at), text.size());
    if (std::string name = base::TrimSpace(text.substr(at, nl - at)); !name.empty())
      names.push_back(std::move(name));
    at = nl + 1;
  }
  return names;
}

// Writes `names` to `path`; no names removes the file.
[[nodiscard]] inline base::Status WriteNameList(const std::string& path,
                                                const std::vector<std::string>& names) {
  if (names.empty()) {
    (void)::unlink(path.c_str());
    return base::Ok();
  }
  return engines::WriteTextFile(path, base::Join(names, "\n") + "\n");
}

}  // namespace kelvarion::manager
