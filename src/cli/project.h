// The project file, kelvarion.json: the instances a project needs.
//
//   {"instances": [{"name": "app-db", "engine": "postgresql", "version": "16.4", "port": 5433},
//                  {"name": "cache", "engine": "redis", "version": "latest"}]}
//
// (a bare array of the same entries is read too). "name", "engine" and "version" are
// required; "port" is optional (a suggested port when missing); any other key is an error.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kelvarion::cli {

struct ProjectEntry {
  std::string name;
  std::string engine;
  std::string version;
  int port = 0;  // 0: suggested
};

// The entries of the file's text, checked for form only (keys, types, names given and
// unique). Errors name the file and the entry: `kelvarion.json: entry 2 ("cache"): …`.
[[nodiscard]] base::Result<std::vector<ProjectEntry>> ParseProject(const std::string& file,
                                                                   const std::string& text);

}  // namespace kelvarion::cli
