// The snapshot commands: `kelvarion snapshot NAME [LABEL]`, `snapshots NAME [--json]`,
// `restore NAME SNAPSHOT`, `clone NAME NEW [--from SNAPSHOT] [--start]`,
// `export NAME SNAPSHOT FILE` and `import FILE --name NEW`; and `upgrade NAME VERSION
// [--check]`, which takes a snapshot first. A SNAPSHOT is its label or the start of its id.
// Progress goes to standard error, results to standard output; the exit statuses are those of every
// command (commands.h).
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "cli/session.h"

namespace kelvarion::cli {

class SnapshotCommands {
 public:
  // Adds the commands to `app`.
  explicit SnapshotCommands(CLI::App& app);
  // Whether one of these commands was parsed.
  [[nodiscard]] bool Parsed() const;
  // Runs the parsed command.
  [[nodiscard]] int Run(Session& s);

 private:
  [[nodiscard]] int upgrade(Session& s, const std::string& id, const std::string& name);

  CLI::App* save_;
  CLI::App* list_;
  CLI::App* restore_;
  CLI::App* clone_;
  CLI::App* export_;
  CLI::App* import_;
  CLI::App* upgrade_;
  struct {
    std::string instance, label, snapshot, target, file, from, name, version;
    bool json = false;
    bool start = false;
    bool check = false;
    int port = 0;
  } o_;
};

}  // namespace kelvarion::cli
