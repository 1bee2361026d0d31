// The command line: `kelvarion ls`, `new`, `start`, `stop`, `restart`, `start-all`,
// `stop-all`, `rm`, `rename`, `set`, `info`, `url`, `env`, `sql`, `logs`, `versions`, `up`
// and `down`.
//
// Every action goes through the application's method table (see transport.h), so a command
// does exactly what the page's button does and fails with the same words. Exit statuses:
// 0 done, 1 the action failed (message on stderr), 2 usage, 3 no such instance.
// Results go to standard output, progress and messages to standard error.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kelvarion::cli {

// The options of every command, filled by the parser.
struct Options {
  bool json = false;
  bool names = false;
  bool start = false;
  bool yes = false;
  bool follow = false;
  int lines = 50;
  int port = 0;
  std::string name;
  std::string newName;  // rename's
  std::string spec;     // ENGINE[@VERSION], or a file, or an engine
  std::string format = "shell";
  std::vector<std::string> refs;  // instance names or id prefixes
  std::vector<std::string> rest;  // arguments for the engine's client
};

class Session;

class Commands {
 public:
  // Adds the commands to `app`.
  explicit Commands(CLI::App& app);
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
};

}  // namespace kelvarion::cli
