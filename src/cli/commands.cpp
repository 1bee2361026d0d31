#include "cli/commands.h"

#include <fmt/format.h>

#include <string_view>

#include "cli/internal.h"
#include "cli/run.h"
#include "cli/run_as.h"
#include "cli/runs.h"

namespace kelvarion::cli {

Commands::Commands(CLI::App& app) {
  auto add = [&](const char* name, const char* help) {
    CLI::App* sub = app.add_subcommand(name, help);
    subs_.push_back({sub, name});
    return sub;
  };
  auto refs = [&](CLI::App* sub, const char* what, bool many) {
    if (many) {
      sub->add_option("NAME", o_.refs, what)->required();
    } else {
      sub->add_option("NAME", o_.name, what)->required();
    }
  };
  const char* pick = "Instance name or the start of its id";

  CLI::App* ls = add("ls", "List the instances: name, engine, version, port, status, URI");
  ls->add_flag("--json", o_.json, "The instances as the page gets them (a JSON array)");
  ls->add_flag("--names", o_.names, "Only the names, one a line");

  CLI::App* create = add("new", "Create an instance and wait until it is ready");
  create->add_option("ENGINE", o_.spec, "postgresql, mysql, mariadb or redis, optionally @VERSION")
      ->required();
  create->add_option("--name", o_.name, "The instance's name (default: suggested)");
  create->add_option("--port", o_.port, "The port on 127.0.0.1 (default: suggested)");
  create->add_option("--password-file", o_.passwordFile,
                     "Its password, from the first line of this file (- for standard input; "
                     "default: a new random one)");
  create->add_flag("--start", o_.start, "Start it once created");
  create->add_flag("--json", o_.json, "Print the instance as JSON");

  const struct {
    const char* name;
    const char* help;
  } lifecycle[] = {{"start", "Start instances"},
                   {"stop", "Stop instances"},
                   {"restart", "Stop and start instances"}};
  for (const auto& l : lifecycle) refs(add(l.name, l.help), pick, true);
  add("start-all", "Start every stopped instance");
  add("stop-all", "Stop every running instance");

  CLI::App* rm = add("rm", "Delete instances with all their data");
  refs(rm, pick, true);
  rm->add_flag("-y,--yes", o_.yes, "Do not ask (required without a terminal)");

  CLI::App* rename = add("rename", "Rename an instance");
  refs(rename, pick, false);
  rename->add_option("NEW", o_.newName, "The new name")->required();
  CLI::App* set = add("set", "Change an instance's port (it must be stopped)");
  refs(set, pick, false);
  set->add_option("--port", o_.port, "The port on 127.0.0.1")->required();

  CLI::App* info = add("info", "Show an instance and its connection details");
  refs(info, pick, false);
  info->add_flag("--json", o_.json, "{\"instance\": …, \"connection\": …} as JSON");

  refs(add("url", "Print an instance's connection URI"), pick, false);

  CLI::App* env =
      add("env", "Print the environment for an instance: eval \"$(kelvarion env NAME)\"");
  refs(env, pick, false);
  env->add_option("--format", o_.format, "shell, dotenv or json")
      ->check(CLI::IsMember({"shell", "dotenv", "json"}));

  CLI::App* sql =
      add("sql", "Run the engine's own client against an instance, here in this terminal");
  refs(sql, pick, false);
  sql->add_option("ARGS", o_.rest, "Arguments for the client, after --");

  CLI::App* logs = add("logs", "Show the end of an instance's logs");
  refs(logs, pick, false);
  logs->add_option("-n,--lines", o_.lines, "How many lines (default 50)")
      ->check(CLI::PositiveNumber);
  logs->add_flag("-f,--follow", o_.follow, "Keep printing new lines");
  logs->add_flag("--clear", o_.clear, "Empty the instance's logs instead");

  CLI::App* config =
      add("config", "Show or change an instance's own settings: config NAME [KEY [VALUE]]");
  refs(config, pick, false);
  config->add_option("KEY_VALUE", o_.words, "A key to show, or a key and its new value");
  config->add_option("--unset", o_.unset, "Remove a key (the engine's default applies)");
  config->add_flag("--edit", o_.edit, "Open the settings file in $VISUAL or $EDITOR");

  CLI::App* ext = add("ext",
                      "List, enable or disable a PostgreSQL instance's extensions: ext "
                      "NAME [list|enable|disable] [EXT]");
  refs(ext, pick, false);
  ext->add_option("ACTION_EXT", o_.words, "list (the default), enable EXT or disable EXT");
  ext->add_option("--db", o_.database, "The database (default postgres)");

  CLI::App* logLimit = add("log-limit",
                           "Show or set the size at which an instance's log is trimmed, in MiB "
                           "(the older part is kept in one file beside it): log-limit [MIB]");
  logLimit->add_option("MIB", o_.words, "The new limit: a whole number of MiB")->expected(0, 1);

  CLI::App* versions = add("versions", "List the versions an engine can be created with");
  versions->add_option("ENGINE", o_.spec, "One engine (default: all)");
  versions->add_flag("--json", o_.json, "As JSON");

  CLI::App* up =
      add("up", "Create and start the instances of a project file, and print their environment");
  up->add_option("FILE", o_.spec, "The project file (default: kelvarion.json)");
  up->add_option("--format", o_.format, "shell, dotenv or json")
      ->check(CLI::IsMember({"shell", "dotenv", "json"}));
  up->add_flag("--upgrade", o_.upgrade,
               "Upgrade existing instances to the newer versions the file names (a snapshot is "
               "taken first)");
  CLI::App* passwd = add("passwd", "Give an instance a password of your own");
  refs(passwd, pick, false);
  passwd->add_option("--password-file", o_.passwordFile,
                     "Read it from the first line of this file (default: standard input)");

  CLI::App* down = add("down", "Stop the instances of a project file");
  down->add_option("FILE", o_.spec, "The project file (default: kelvarion.json)");
  snapshots_ = std::make_unique<SnapshotCommands>(app);

  CLI::App* run = add("run",
                      "Run a command with throwaway instances: kelvarion run ENGINE[@VERSION]… "
                      "[--from FILE]… [--memory] -- COMMAND ARGS…");
  run->add_option("ENGINE", o_.engines, "postgresql, mysql, mariadb or redis, optionally @VERSION");
  run->add_option("--from", o_.from,
                  "An instance made from this exported snapshot (kelvarion export), of the "
                  "engine and version it holds; its variables come before the ENGINEs'")
      ->allow_extra_args(false);
  run->add_flag("--memory", o_.memory, "Keep the data on a tmpfs, with the engine's flushes off");
  const char* as =
      "As root: act as USER, whose engine servers PostgreSQL, MariaDB and MySQL "
      "accept (also KELVARION_RUN_AS)";
  for (CLI::App* sub : {run, up, down}) sub->add_option("--as", o_.as, as);
}

void Commands::SetAsideRunCommand(int& argc, char** argv) {
  int i = 1;
  while (i < argc && argv[i][0] == '-') ++i;  // the program's own flags (--version, --help)
  if (i >= argc || std::string_view(argv[i]) != "run") return;
  for (int j = i + 1; j < argc; ++j) {
    if (std::string_view(argv[j]) == "--") {
      o_.command.assign(argv + j + 1, argv + argc);
      argc = j;
      return;
    }
  }
}

std::optional<int> Commands::Run() {
  const Entry* parsed = nullptr;
  for (const Entry& e : subs_) {
    if (e.sub->parsed()) parsed = &e;
  }
  const bool snapshot = snapshots_->Parsed();
  if (parsed == nullptr && !snapshot) return std::nullopt;
  const std::string cmd = snapshot ? "" : parsed->name;
  if (cmd == "ls" && o_.json && o_.names)
    return UsageError("--json and --names cannot be used together");

  SweepLeftoverRuns();
  // `run` hands the account to its keeper: its own command keeps the caller's.
  if (cmd == "run") return CmdRun(o_);
  auto account = RequestedAccount(o_.as);
  if (!account) return Report(account.error());
  if (*account) {
    if (auto st = BecomeAccount(**account); !st) return Report(st.error());
    SweepLeftoverRuns();
  }

  auto t = OpenTransport();
  if (!t) return Report(t.error());
  Session s(**t);
  const int status = snapshot ? snapshots_->Run(s) : dispatch(s, cmd);
  (*t)->Finish();  // no look-up child of this process outlives it
  return status;
}

int Commands::dispatch(Session& s, const std::string& cmd) {
  if (cmd == "ls") return CmdList(s, o_);
  if (cmd == "new") return CmdNew(s, o_);
  if (cmd == "start" || cmd == "stop" || cmd == "restart") return CmdLifecycle(s, o_, cmd);
  if (cmd == "start-all") return CmdAll(s, "StartAll");
  if (cmd == "stop-all") return CmdAll(s, "StopAll");
  if (cmd == "rm") return CmdRemove(s, o_);
  if (cmd == "rename" || cmd == "set") return CmdEdit(s, o_, cmd);
  if (cmd == "info") return CmdInfo(s, o_);
  if (cmd == "url") return CmdURL(s, o_);
  if (cmd == "env") return CmdEnv(s, o_);
  if (cmd == "sql") return CmdSQL(s, o_);
  if (cmd == "logs") return CmdLogs(s, o_);
  if (cmd == "versions") return CmdVersions(s, o_);
  if (cmd == "up") return CmdUp(s, o_);
  if (cmd == "passwd") return CmdPasswd(s, o_);
  if (cmd == "config") return CmdConfig(s, o_);
  if (cmd == "ext") return CmdExt(s, o_);
  if (cmd == "log-limit") return CmdLogLimit(s, o_);
  return CmdDown(s, o_);
}

}  // namespace kelvarion::cli
