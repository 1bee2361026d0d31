// The command line: `kelvarion ls`, `new`, `start`, `stop`, `restart`, `start-all`,
// `stop-all`, `rm`, `rename`, `set`, `info`, `url`, `env`, `sql`, `logs`, `versions`, `up`,
// `down`, `run`, `passwd`, `config`, `ext` and `log-limit`, and the snapshot commands
// (snapshots.h).
//
// Every action goes through the application's method table (see transport.h), so a command
// does exactly what the page's button does and fails with the same words. Exit statuses:
// 0 done, 1 the action failed (message on stderr), 2 usage, 3 no such instance.
// Results go to standard output, progress and messages to standard error.
//
// Before any command, what killed `kelvarion run`s left behind is removed (runs.h); as
// root, KELVARION_RUN_AS (or a command's --as) makes the command act as another account
// (run_as.h).
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/snapshots.h"

namespace kelvarion::cli {

// The options of every command, filled by the parser.
struct Options {
  bool json = false;
  bool names = false;
  bool start = false;
  bool yes = false;
  bool follow = false;
  bool upgrade = false;  // up's: move existing instances to the file's newer versions
  bool clear = false;    // logs --clear
  // config and ext
  bool edit = false;
  std::string unset;
  std::string database = "postgres";
  std::vector<std::string> words;  // config's KEY [VALUE]; ext's action and extension;
                                   // log-limit's MIB
  int lines = 50;
  int port = 0;
  std::string name;
  std::string newName;  // rename's
  std::string spec;     // ENGINE[@VERSION], or a file, or an engine
  std::string format = "shell";
  std::string passwordFile;       // "-": standard input
  std::vector<std::string> refs;  // instance names or id prefixes
  std::vector<std::string> rest;  // arguments for the engine's client
  // run
  std::vector<std::string> engines;  // ENGINE[@VERSION] each
  std::vector<std::string> from;     // exported snapshot archives, each one more instance
  bool memory = false;
  std::string as;                    // run, up, down: the account to act as (as root)
  std::vector<std::string> command;  // what follows "--"
};

class Session;

class Commands {
 public:
  // Adds the commands to `app`.
  explicit Commands(CLI::App& app);
  // `run … -- COMMAND ARGS…`: the words after the first "--" that follows "run" are the
  // command to run, kept whole (its own options and any later "--" too) and away from the
  // parser, which gets `argc` shortened to what comes before. Call before parsing.
  void SetAsideRunCommand(int& argc, char** argv);
  // Runs the command that was parsed; nullopt when none was.
  [[nodiscard]] std::optional<int> Run();

 private:
  struct Entry {
    CLI::App* sub;
    std::string name;
  };
  int dispatch(Session& s, const std::string& cmd);
  std::vector<Entry> subs_;
  Options o_;
  std::unique_ptr<SnapshotCommands> snapshots_;
};

}  // namespace kelvarion::cli
