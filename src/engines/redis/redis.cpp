#include "engines/redis/redis.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "engines/env.h"
#include "engines/installations.h"
#include "engines/launch.h"
#include "engines/support.h"
#include "engines/user_config.h"
#include "paths/paths.h"
#include "process/process.h"

namespace kelvarion::engines::redis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kTimeout = 300ms;
// How long a SAVE may take: it writes the whole dataset.
constexpr std::chrono::milliseconds kSaveTime = std::chrono::minutes(10);

std::string pidFile(const domain::Instance& inst) { return PathIn(inst.RunDir, "redis.pid"); }

process::ServerMarks marks(const Installations& known, const domain::Instance& inst) {
  return Marks(inst, known.EngineFolder(domain::kRedis, inst.Version), pidFile(inst));
}

// A command in the wire format.
std::string wireCommand(std::initializer_list<std::string_view> words) {
  std::string out = fmt::format("*{}\r\n", words.size());
  for (std::string_view w : words) out += fmt::format("${}\r\n{}\r\n", w.size(), w);
  return out;
}

// Whether one of the replies read is an error.
bool anyError(const std::string& reply) {
  return reply.starts_with('-') || reply.find("\r\n-") != std::string::npos;
}

}  // namespace

std::optional<std::string> Exchange(int port, std::string_view command,
                                    std::chrono::milliseconds limit) {
  return Exchange(port, "", command, limit);
}

namespace {

// Exchange's work: reads until `complete` says the reply read so far is all that is wanted.
std::optional<std::string> exchangeUntil(int port, std::string_view password,
                                         std::string_view command, std::chrono::milliseconds limit,
                                         const std::function<bool(const std::string&)>& complete) {
  auto conn = ports::DialLoopback(port, kTimeout);
  if (!conn) return std::nullopt;
  // One deadline for the whole exchange after the connection stands.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto setTimeout = [&](int option) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    const long us = std::max<long>(1, left.count());
    timeval tv{us / 1000000, us % 1000000};
    ::setsockopt(conn->get(), SOL_SOCKET, option, &tv, sizeof tv);
  };
  std::string request;
  if (!password.empty()) request = wireCommand({"AUTH", password});
  request += command;
  setTimeout(SO_SNDTIMEO);
  if (::send(conn->get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  std::string reply;
  for (;;) {
    if (complete(reply)) break;
    setTimeout(SO_RCVTIMEO);
    char buf[256];
    const ssize_t n = ::recv(conn->get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (reply.empty()) return std::nullopt;
      break;
    }
    if (n == 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

}  // namespace

std::optional<std::string> Exchange(int port, std::string_view password, std::string_view command,
                                    std::chrono::milliseconds limit) {
  // One reply line for each command sent (the start of each is all any caller reads).
  const size_t want = password.empty() ? 1 : 2;
  return exchangeUntil(port, password, command, limit, [want](const std::string& reply) {
    size_t lines = 0;
    for (size_t at = reply.find("\r\n"); at != std::string::npos; at = reply.find("\r\n", at + 2))
      ++lines;
    return lines >= want || reply.size() > 4096;
  });
}

namespace {

// The strings of the array of bulk strings at the start of `text` ("*2\r\n$4\r\nsave\r\n$0\r\n
// \r\n"); nothing while it is incomplete or when it is no such array.
std::optional<std::vector<std::string>> bulkArray(std::string_view text) {
  const auto number = [&](char mark) -> std::optional<long> {
    if (text.empty() || text.front() != mark) return std::nullopt;
    const size_t end = text.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string digits(text.substr(1, end - 1));
    text.remove_prefix(end + 2);
    char* stop = nullptr;
    const long n = std::strtol(digits.c_str(), &stop, 10);
    if (digits.empty() || *stop != '\0') return std::nullopt;
    return n;
  };
  const std::optional<long> count = number('*');
  if (!count || *count < 0) return std::nullopt;
  std::vector<std::string> out;
  for (long i = 0; i < *count; ++i) {
    const std::optional<long> size = number('$');
    if (!size || *size < 0 || text.size() < static_cast<size_t>(*size) + 2) return std::nullopt;
    out.emplace_back(text.substr(0, static_cast<size_t>(*size)));
    text.remove_prefix(static_cast<size_t>(*size) + 2);
  }
  return out;
}

// The first error reply of `reply` without its mark ("ERR CONFIG SET failed …").
std::string errorLine(const std::string& reply) {
  const size_t at = reply.starts_with('-') ? 0 : reply.find("\r\n-");
  if (at == std::string::npos) return base::TrimSpace(reply);
  const size_t from = at == 0 ? 1 : at + 3;
  return reply.substr(from, reply.find("\r\n", from) - from);
}

// The value of `key` on the server at `port` (CONFIG GET), nothing when it could not be
// asked or has no such key.
std::optional<std::string> configGet(int port, const std::string& password,
                                     const std::string& key) {
  // After the AUTH's reply, when there is one.
  const auto arrayOf = [&](const std::string& reply) -> std::string_view {
    std::string_view rest = reply;
    if (!password.empty()) {
      const size_t end = rest.find("\r\n");
      rest = end == std::string_view::npos || rest.front() != '+' ? std::string_view()
                                                                  : rest.substr(end + 2);
    }
    return rest;
  };
  const std::optional<std::string> reply = exchangeUntil(
      port, password, wireCommand({"CONFIG", "GET", key}), kTimeout, [&](const std::string& r) {
        return anyError(r) || bulkArray(arrayOf(r)) || r.size() > 65536;
      });
  if (!reply || anyError(*reply)) return std::nullopt;
  const std::optional<std::vector<std::string>> pair = bulkArray(arrayOf(*reply));
  if (!pair || pair->size() != 2) return std::nullopt;
  return (*pair)[1];
}

}  // namespace

std::string ConfiguredPassword(const std::string& configDir) {
  auto text = base::ReadFile(PathIn(configDir, "redis.conf"));
  return text ? DoubleQuotedValue(*text, "requirepass ") : "";
}

std::string ConfigText(const domain::Instance& inst) {
  return fmt::format(
      "# Kelvarion managed redis.conf: written anew at every start and read after your own\n"
      "# redis.user.conf (the file the server is started with, which CONFIG REWRITE writes),\n"
      "# so that the keys below win.\n"
      "# Instance: {}\n"
      "\n"
      "# Network\n"
      "bind 127.0.0.1\n"
      "port {}\n"
      "protected-mode yes\n"
      "unixsocket \"\"\n"
      "\n"
      "# The server runs in the instance's data folder and keeps its files there\n"
      "dir ./\n"
      "\n"
      "# Logging: standard output, which Kelvarion keeps in the instance's log\n"
      "logfile \"\"\n"
      "\n"
      "# Kelvarion runs the server in the foreground\n"
      "daemonize no\n"
      "\n"
      "# Process id file (relative to the working directory), how Kelvarion knows its server\n"
      "pidfile {}\n"
      "{}",
      CommentText(inst.Name), inst.Port, DoubleQuoted(RelativeOrClean(pidFile(inst), inst.DataDir)),
      inst.Password.empty() ? ""
                            : "\n# Every client presents the instance's password\nrequirepass " +
                                  DoubleQuoted(inst.Password) + "\n");
}

std::string UserConfigPath(const domain::Instance& inst) {
  return PathIn(inst.ConfigDir, "redis.user.conf");
}

std::string UserConfigText(const domain::Instance& inst) {
  return fmt::format(
      "# Your settings for the Redis instance {}: Kelvarion made this file once and never\n"
      "# writes it again; CONFIG REWRITE writes here. The network, folders, log, process id\n"
      "# file and password are Kelvarion's (redis.conf, read after this file): set here, they\n"
      "# are reported in the instance's log and not used.\n"
      "\n"
      "# Starting values: a snapshot 5 minutes after a change, no append-only file\n"
      "save 300 1\n"
      "appendonly no\n"
      "loglevel notice\n",
      CommentText(inst.Name));
}

const std::vector<std::string>& ManagedKeys() {
  static const std::vector<std::string> keys = {
      "bind",    "port",      "protected-mode", "unixsocket",  "unixsocketperm", "dir",
      "logfile", "daemonize", "pidfile",        "requirepass", "aclfile",        "include"};
  return keys;
}

std::string ConfigArgument(const domain::Instance& inst) {
  return RelativeOrClean(UserConfigPath(inst), inst.DataDir);
}

std::vector<std::string> ServerArgs(const domain::Instance& inst) {
  // An include on the command line is read after the whole file named first: the managed
  // keys win, and CONFIG REWRITE, which writes the file named first, writes the user's.
  return {ConfigArgument(inst), "--include",
          RelativeOrClean(PathIn(inst.ConfigDir, "redis.conf"), inst.DataDir)};
}

std::vector<std::string> ManagedKeysOverridden(const domain::Instance& inst,
                                               std::string_view userText) {
  // CONFIG REWRITE writes every value that differs from the engine's default into the user's
  // file, the managed ones too: only a managed key with a value of its own counts.
  std::vector<std::string> out;
  const std::vector<Setting> managed = ParseSettings(ConfigText(inst), ConfigSyntax::kRedis);
  for (const Setting& s : ParseSettings(userText, ConfigSyntax::kRedis)) {
    const std::string key = NormalKey(s.Key, ConfigSyntax::kRedis);
    if (std::find(ManagedKeys().begin(), ManagedKeys().end(), key) == ManagedKeys().end()) continue;
    std::error_code ec;
    if (key == "dir" && fs::equivalent(fs::path(inst.DataDir) / s.Value, inst.DataDir, ec))
      continue;
    const auto same = std::find_if(managed.begin(), managed.end(), [&](const Setting& m) {
      return NormalKey(m.Key, ConfigSyntax::kRedis) == key && m.Value == s.Value;
    });
    if (same == managed.end() && std::find(out.begin(), out.end(), key) == out.end())
      out.push_back(key);
  }
  return out;
}

domain::ConnectionDetails Adapter::ConnectionDetails(const domain::Instance& inst) const {
  // The password goes with Redis's own user "default": its client takes an empty user name
  // for a user called "" and fails.
  return {
      "127.0.0.1",
      inst.Port,
      "",
      inst.Password,
      "0",
      fmt::format("redis://{}127.0.0.1:{}",
                  inst.Password.empty() ? "" : "default" + UserInfoPassword(inst.Password) + "@",
                  inst.Port)};
}

Adapter::Adapter(std::shared_ptr<const Installations> known)
    : known_(known ? std::move(known) : std::make_shared<const Installations>()) {}

base::Result<std::string> Adapter::binExe(const std::string& version,
                                          const std::string& tool) const {
  auto dir = known_->BinFolder(domain::kRedis, version);
  if (!dir) return base::Fail(dir.error());
  return known_->Executable(domain::kRedis, version, ToolIn(*dir, tool));
}

base::Status Adapter::Initialize(const domain::Instance& inst) const {
  for (const std::string* dir : {&inst.DataDir, &inst.ConfigDir, &inst.LogDir}) {
    if (auto made = MkdirAll(*dir, 0700); !made)
      return base::Fail(base::Wrap(made.error(), "mkdir " + *dir));
  }
  return writeConfig(inst);
}

base::Status Adapter::writeConfig(const domain::Instance& inst) const {
  if (auto st =
          WriteManagedConfig(inst, {&inst.ConfigDir, &inst.LogDir, &inst.DataDir, &inst.RunDir},
                             "redis.conf", ConfigText(inst));
      !st) {
    return st;
  }
  if (auto st = CreateUserFile(UserConfigPath(inst), UserConfigText(inst)); !st) return st;
  if (auto text = base::ReadFile(UserConfigPath(inst)))
    ReportManagedKeys(inst, "redis.user.conf", ManagedKeysOverridden(inst, *text));
  return base::Ok();
}

base::Status Adapter::WriteConfig(const domain::Instance& inst) const { return writeConfig(inst); }

base::Result<ProcessHandle> Adapter::Start(const domain::Instance& inst) const {
  return LaunchServer(*this, inst,
                      {.Engine = "redis",
                       .ConfigOf = "redis",
                       .Initialized = !IsMissing(PathIn(inst.ConfigDir, "redis.conf")),
                       .Server = [&] { return binExe(inst.Version, "redis-server"); },
                       .ServerName = "redis-server",
                       .Args = ServerArgs(inst),
                       .WorkDir = inst.DataDir,
                       .Log = PathIn(inst.LogDir, "redis.log")});
}

int Adapter::ServerPID(const domain::Instance& inst) const {
  return process::FindServer(marks(*known_, inst), inst.PID);
}

base::Status Adapter::Stop(const domain::Instance& inst) const {
  const process::ServerMarks m = marks(*known_, inst);
  const int pid = process::FindServer(m, inst.PID);
  if (pid == 0) return base::Ok();
  // Asked on the wire with the password the server was started with: starting the engine's
  // client would cost more than the stop itself, and stops of many instances at once would
  // queue for the processor. A refusal (an error reply: a password changed behind this
  // program's back) leaves the forced kill, which loses nothing "nosave" would have kept; a
  // server that closed the connection, or is slow to, gets its time to end.
  // It goes to the port the server listens on: the record's may be another's by now.
  static constexpr std::string_view kShutdown = "*2\r\n$8\r\nSHUTDOWN\r\n$6\r\nNOSAVE\r\n";
  const int port = process::ServerPort(pid, inst.Port);
  const std::optional<std::string> reply =
      port > 0 ? Exchange(port, ConfiguredPassword(inst.ConfigDir), kShutdown)
               : std::optional<std::string>();
  const bool refused = reply && anyError(*reply);
  return AwaitStop(pid, m, refused ? 0ms : 3000ms);
}

base::Result<bool> Adapter::Checkpoint(const domain::Instance& inst, int pid) const {
  const int port = process::ServerPort(pid, inst.Port);
  if (port == 0) return base::Fail(fmt::format("redis server (pid {}) does not listen", pid));
  // A background save of the server's own holds SAVE off for its duration.
  static constexpr std::string_view kSave = "*1\r\n$4\r\nSAVE\r\n";
  const auto deadline = std::chrono::steady_clock::now() + kSaveTime;
  for (;;) {
    const std::optional<std::string> reply =
        Exchange(port, ConfiguredPassword(inst.ConfigDir), kSave, kSaveTime);
    if (reply && !reply->empty() && !anyError(*reply)) return true;
    const bool busy = reply && reply->find("in progress") != std::string::npos;
    if (!busy || std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(
          fmt::format("redis SAVE: {}", reply ? base::TrimSpace(*reply) : "no answer"));
    }
    std::this_thread::sleep_for(100ms);
  }
}

bool Adapter::IsRunning(const domain::Instance& inst) const {
  static constexpr std::string_view kPing = "*1\r\n$4\r\nPING\r\n";
  const std::optional<std::string> reply =
      Exchange(inst.Port, ConfiguredPassword(inst.ConfigDir), kPing);
  return reply && reply->find("PONG") != std::string::npos;
}

base::Status Adapter::ApplyPassword(const domain::Instance& inst) const {
  if (inst.Password.empty()) return base::Fail("the instance has no password");
  const std::string current = ConfiguredPassword(inst.ConfigDir);
  if (current == inst.Password) return base::Ok();
  // The running server takes the new password at once; its file then says the same, for
  // the adapter's own exchanges and the next start.
  const auto reply =
      Exchange(inst.Port, current, wireCommand({"CONFIG", "SET", "requirepass", inst.Password}));
  if (!reply || reply->empty() || anyError(*reply))
    return base::Fail("set the password: the server refused it");
  return writeConfig(inst);
}

std::optional<UserLayer> Adapter::Layer(const domain::Instance& inst) const {
  return UserLayer{UserConfigPath(inst),
                   ConfigSyntax::kRedis,
                   ManagedKeys(),
                   {"maxmemory", "maxmemory-policy", "appendonly", "save"}};
}

base::Status Adapter::CheckSettings(const domain::Instance& inst,
                                    const std::vector<SettingChange>& changes, int pid) const {
  if (pid <= 0) return base::Ok();
  const int port = process::ServerPort(pid, inst.Port);
  if (port == 0) return base::Fail(fmt::format("redis server (pid {}) does not listen", pid));
  const std::string password = ConfiguredPassword(inst.ConfigDir);
  // The keys set so far with their values before: a later key refused puts them back, so
  // that a change is taken whole or not at all.
  std::vector<std::pair<std::string, std::string>> set;
  const auto putBack = [&] {
    for (auto it = set.rbegin(); it != set.rend(); ++it)
      (void)Exchange(port, password, wireCommand({"CONFIG", "SET", it->first, it->second}));
  };
  for (const SettingChange& c : changes) {
    if (!c.Value) continue;
    const std::optional<std::string> old = configGet(port, password, c.Key);
    const std::optional<std::string> reply =
        Exchange(port, password, wireCommand({"CONFIG", "SET", c.Key, *c.Value}));
    if (!reply || reply->empty() || anyError(*reply)) {
      putBack();
      return base::Fail(
          fmt::format("redis refuses {}: {}", c.Key, reply ? errorLine(*reply) : "no answer"));
    }
    // Every key CONFIG SET takes is one CONFIG GET reads; should the read have failed all
    // the same, that key alone could not be put back.
    if (old) set.emplace_back(c.Key, *old);
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> Adapter::ApplySettings(
    const domain::Instance& inst, const std::vector<SettingChange>& changes, int pid) const {
  (void)inst;
  (void)pid;
  std::vector<std::string> pending;
  for (const SettingChange& c : changes) {
    if (!c.Value) pending.push_back(c.Key);
  }
  return pending;
}

}  // namespace kelvarion::engines::redis
