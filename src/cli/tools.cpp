// `kelvarion sql` (the engine's own client, in this terminal) and `kelvarion logs`.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "cli/internal.h"
#include "domain/catalogue.h"
#include "engines/env.h"
#include "engines/support.h"
#include "manager/manager.h"
#include "process/process.h"

namespace kelvarion::cli {

using domain::Json;

namespace {

// The clients of each engine, in the order they are looked for.
std::vector<std::string> clientNames(const std::string& engine) {
  const domain::EngineFacts* facts = domain::FindEngine(engine);
  if (facts == nullptr) return {};
  return {facts->Clients.begin(), facts->Clients.end()};
}

// The client's arguments and the variables that carry a password (never the command line,
// where other users could read it).
std::pair<std::vector<std::string>, std::vector<std::string>> clientArgs(const std::string& engine,
                                                                         const Json& cd) {
  const std::string host = cd.value("host", ""), port = std::to_string(cd.value("port", 0));
  const std::string user = cd.value("user", ""), db = cd.value("database", ""),
                    pw = cd.value("password", "");
  std::vector<std::string> env;
  if (const domain::EngineFacts* e = domain::FindEngine(engine); e && !pw.empty())
    env.push_back(std::string(e->PasswordVariable) + "=" + pw);
  if (engine == domain::kPostgreSQL) return {{"-h", host, "-p", port, "-U", user, "-d", db}, env};
  if (engine == domain::kRedis) return {{"-h", host, "-p", port}, env};
  std::vector<std::string> args{"--protocol=TCP", "-h", host, "-P", port, "-u", user};
  if (!db.empty()) args.push_back(db);
  return {args, env};
}

// The lines of a text, without their line feeds.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The lines of `now` that come after what `before` ended with: the longest end of `before`
// found in `now` marks where the new lines begin.
std::vector<std::string> newLines(const std::vector<std::string>& before,
                                  const std::vector<std::string>& now) {
  for (size_t keep = std::min(before.size(), size_t(20)); keep > 0; --keep) {
    const auto tail = before.end() - long(keep);
    for (size_t at = now.size() >= keep ? now.size() - keep + 1 : 0; at-- > 0;) {
      if (std::equal(tail, before.end(), now.begin() + long(at)))
        return {now.begin() + long(at + keep), now.end()};
    }
  }
  return now;
}

}  // namespace

int CmdSQL(Session& s, const Options& o) {
  auto in = s.Resolve(o.name);
  if (!in) return Report(in.error());
  const std::string engine = (*in)["engine"], version = (*in)["version"];
  auto cd = s.Call("ConnectionDetails", Json::array({(*in)["id"]}));
  if (!cd) return Report(cd.error());

  // Not on the disk (yet): the client tools are looked for along PATH.
  std::string binDir;
  if (auto dir = s.Call("EngineBinFolder", Json::array({(*in)["id"]})); dir && dir->is_string())
    binDir = dir->get<std::string>();
  std::string exe;
  for (const std::string& name : clientNames(engine)) {
    if (!binDir.empty() && engines::Exists(engines::PathIn(binDir, name))) {
      exe = engines::PathIn(binDir, name);
      break;
    }
  }
  auto [args, extra] = clientArgs(engine, *cd);
  std::vector<std::string> env;
  if (!exe.empty()) {
    env = engines::PrepareEnv(binDir, extra);
  } else {
    for (const std::string& name : clientNames(engine)) {
      if (auto found = process::LookPath(name)) {
        exe = *found;
        break;
      }
    }
    if (exe.empty()) {
      return Report(base::Error(
          fmt::format("no {} client found, neither in the engine folder nor on PATH", engine)));
    }
    std::fprintf(stderr, "note: %s %s has no client of its own; using %s\n", engine.c_str(),
                 version.c_str(), exe.c_str());
    env = process::Environ();
    env.insert(env.end(), extra.begin(), extra.end());
  }
  env = process::DedupEnv(env);
  args.insert(args.end(), o.rest.begin(), o.rest.end());

  std::vector<std::string> argvText{exe};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  s.transport().Finish();
  std::fflush(nullptr);
  // The client takes over this process and its terminal; the data root's lock, held
  // close-on-exec, is let go at this moment.
  ::execve(exe.c_str(), argv.data(), envp.data());
  return Report(base::Error(fmt::format("exec {}: {}", exe, std::strerror(errno))));
}

int CmdLogs(Session& s, const Options& o) {
  auto in = s.Resolve(o.name);
  if (!in) return Report(in.error());
  const Json id = (*in)["id"];
  if (o.clear) {
    if (o.follow) return UsageError("--clear and --follow cannot be used together");
    if (auto r = s.Call("ClearLogs", Json::array({id})); !r) return Report(r.error());
    return kExitOK;
  }
  // The table's line count includes the empty piece after the last line feed.
  auto text = s.Call("GetLogs", Json::array({id, o.lines + 1}));
  if (!text) return Report(text.error());
  const std::string first = text->get<std::string>();
  std::fputs(first.c_str(), stdout);
  if (!first.empty() && first.back() != '\n') std::fputc('\n', stdout);  // "No logs recorded yet."
  std::fflush(stdout);
  if (!o.follow) return kExitOK;
  // From here on only the files are read: a command that runs the manager itself lets go
  // of the data root, so that other commands need not wait for this one to be ended.
  const std::string logDir = (*in)["log_dir"];
  s.transport().Release();
  std::vector<std::string> seen = splitLines(first);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<std::string> lines = splitLines(manager::LogTail(logDir, 1000));
    for (const std::string& line : newLines(seen, lines)) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    seen = std::move(lines);
  }
}

}  // namespace kelvarion::cli
