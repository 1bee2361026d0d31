// The environment `kelvarion up` prints for a project's instances.
//
// Every instance's variables appear under a prefix made from its name ("shop-db" →
// SHOP_DB_URL, SHOP_DB_HOST, SHOP_DB_PORT, SHOP_DB_USER, SHOP_DB_DATABASE; a Redis has
// URL, HOST and PORT only), so that no instance's variables overwrite another's. The plain
// variables the engines' clients read (those of InstanceEnv: DATABASE_URL, PGHOST…,
// MYSQL_…, REDIS_URL…) are printed once each: DATABASE_URL and its engine's variables for
// the primary instance (the entry marked "primary", else the file's first SQL instance),
// the other engines' for the first instance of each. Pure functions.
#pragma once

#include <string>
#include <vector>

#include "cli/env_format.h"
#include "domain/domain.h"

namespace kelvarion::cli {

// One instance of the project, as `up` has it running.
struct EnvSource {
  std::string name;
  domain::EngineType engine;
  domain::ConnectionDetails cd;
  bool primary = false;
};

// Variables with the comment that introduces them ("shop-db", "shop-db, unprefixed").
struct EnvBlock {
  std::string comment;
  EnvVars vars;
};

// A prefix from a name: its ASCII letters and digits in upper case, every run of anything
// else one "_", none at either end, and "_" in front of a leading digit ("shop-db" →
// "SHOP_DB", "9 lives" → "_9_LIVES"); "INSTANCE" when nothing is left.
[[nodiscard]] std::string EnvPrefix(const std::string& name);

// The blocks `up` prints, in order: one per instance with its prefixed variables, then one
// per instance that gives plain variables. A prefix whose variables would meet another
// instance's (two names of one prefix, or an instance named "database") gets "_2", "_3"….
[[nodiscard]] std::vector<EnvBlock> ProjectEnv(const std::vector<EnvSource>& instances);

// The blocks as text: shell and dotenv with a "# comment" line before each block (a comment
// with a control character quoted, so that nothing of a name can run), json one object of
// every variable.
[[nodiscard]] base::Result<std::string> FormatBlocks(const std::vector<EnvBlock>& blocks,
                                                     const std::string& format);

}  // namespace kelvarion::cli
