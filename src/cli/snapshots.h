// The snapshot commands: `kelvarion snapshot NAME [LABEL]`, `snapshots NAME [--json]`,
// `restore NAME SNAPSHOT`, `clone NAME NEW [--from SNAPSHOT] [--start]`,
// `export NAME SNAPSHOT FILE` and `import FILE --name NEW`. A SNAPSHOT is its label or the
// start of its id. Progress goes to standard error, results to standard output; the exit
// statuses are those of every command (commands.h).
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
  CLI::App* save_;
  CLI::App* list_;
  CLI::App* restore_;
  CLI::App* clone_;
  CLI::App* export_;
  CLI::App* import_;
  struct {
    std::string instance, label, snapshot, target, file, from, name;
    bool json = false;
    bool start = false;
    int port = 0;
  } o_;
};

}  // namespace kelvarion::cli
