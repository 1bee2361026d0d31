// `kelvarion run`, the keeper's side: the run folder, the instances made and started in
// it, their variables sent to the run, and all of it removed when the run lets go (see
// run.h and runs.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "cli/internal.h"
#include "cli/run.h"
#include "cli/runs.h"
#include "engines/durability.h"
#include "manager/manager.h"
#include "paths/paths.h"
#include "process/process.h"

namespace kelvarion::cli {
namespace {

using domain::Json;

void send(int fd, const Json& message) {
  const std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // A failure means the run is gone; the keeper cleans up next.
  (void)base::WriteAll(fd, line);
}

// Tells the run why there are no instances, and ends the keeper.
[[noreturn]] void fail(int reportFd, const base::Error& e) {
  send(reportFd, Json{{"error", e.message()}});
  std::fflush(nullptr);
  std::_Exit(kExitFailed);
}

// Whether the run has let go already (its end of the pipe closed).
bool letGo(int lifeFd) {
  pollfd p{lifeFd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Blocks until the run lets go or a SIGTERM, SIGINT or SIGHUP reaches the keeper itself.
void awaitRelease(int lifeFd) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  const int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  pollfd fds[2] = {{lifeFd, POLLIN, 0}, {sfd, POLLIN, 0}};
  while (::poll(fds, sfd < 0 ? 1 : 2, -1) < 0 && errno == EINTR) {
  }
}

// The engine's own tool folder, when the version is here already (no download, no wait for
// the manifest); "" otherwise.
std::string binFolder(const std::string& engine, const std::string& version) {
  return manager::PresentBinFolder(engine, version);
}

// The tool folder of an instance's engine; "" when it is not on the disk.
std::string binFolderOf(Session& s, const Json& id) {
  auto dir = s.Call("EngineBinFolder", Json::array({id}));
  return dir && dir->is_string() ? dir->get<std::string>() : "";
}

// Checks the version as `new` does, but waits for the fetched manifest only when the
// version is not here already: a version given that is present passes at once; without one
// (or with "latest") the newest one offered is taken, and the manifest awaited only when
// that one would need a download.
base::Status checkVersion(Session& s, const std::string& engine, const std::string& version) {
  if (!version.empty() && version != "latest") {
    if (!binFolder(engine, version).empty()) return base::Ok();
    return CheckVersion(s, engine, version);
  }
  auto list = s.Call("AvailableVersions", Json::array({engine}));
  if (list && list->is_array()) {
    const auto newest = manager::ResolveVersion(list->get<std::vector<std::string>>(), "latest");
    if (newest && !binFolder(engine, *newest).empty()) return base::Ok();
  }
  s.transport().AwaitManifest();
  return base::Ok();
}

domain::Instance record(const Json& in) {
  domain::Instance r;
  r.ID = in.value("id", "");
  r.Name = in.value("name", "");
  r.Engine = in.value("engine", "");
  r.Version = in.value("version", "");
  r.Port = in.value("port", 0);
  r.DataDir = in.value("data_dir", "");
  r.ConfigDir = in.value("config_dir", "");
  r.LogDir = in.value("log_dir", "");
  r.RunDir = in.value("run_dir", "");
  return r;
}

domain::ConnectionDetails details(const Json& cd) {
  return {cd.value("host", ""),     cd.value("port", 0),      cd.value("user", ""),
          cd.value("password", ""), cd.value("database", ""), cd.value("uri", "")};
}

// The instances made so far, for the clean-up.
struct Made {
  std::vector<std::string> ids;
};

// One instance of the run: of ENGINE[@VERSION] from the engine's template, or made from an
// exported snapshot archive, whose engine and version are its own.
struct Wanted {
  std::string spec;
  std::string archive;
};

// Creates, starts and (for --memory) relaxes one instance; adds its variables to `env`
// (earlier instances' win) and its tool folder to `path`.
base::Status bringUp(Session& s, const Wanted& wanted, bool memory, const std::string& dataRoot,
                     Made& made, Json& env, Json& path) {
  const size_t at = wanted.spec.find('@');
  const std::string engine = wanted.spec.substr(0, at);
  const std::string version = at == std::string::npos ? "" : wanted.spec.substr(at + 1);
  if (wanted.archive.empty()) {
    if (auto st = checkVersion(s, engine, version); !st) return st;
  } else {
    s.transport().AwaitManifest();  // the versions this machine can run include downloads
  }
  Json in;
  {
    // From picking the port until the server listens, no other run picks one.
    auto ports = LockRunPorts(dataRoot);
    if (!ports) return base::Fail(ports.error());
    auto created =
        wanted.archive.empty()
            ? CreateAndWait(
                  s, Json{{"name", ""}, {"engine", engine}, {"version", version}, {"port", 0}})
            : CallAndWait(s, "ImportSnapshot",
                          Json::array({wanted.archive, Json{{"name", ""}, {"port", 0}}}));
    if (!created) return base::Fail(created.error());
    in = *created;
    made.ids.push_back(in["id"].get<std::string>());
    if (auto r = s.Call("StartInstance", Json::array({in["id"]})); !r) return base::Fail(r.error());
  }
  auto vars = EnvText(s, in, "json");
  if (!vars) return base::Fail(vars.error());
  const Json got = Json::parse(*vars, nullptr, false);
  if (!got.is_object()) return base::Fail("the instance's variables are not a JSON object");
  if (memory) {
    auto cd = s.Call("ConnectionDetails", Json::array({in["id"]}));
    if (!cd) return base::Fail(cd.error());
    std::vector<std::string> clientEnv;
    for (const auto& [k, v] : got.items()) clientEnv.push_back(k + "=" + v.get<std::string>());
    const domain::Instance instance = record(in);
    if (auto st = engines::TurnOffDurability(instance, details(*cd), clientEnv,
                                             manager::PresentInstallations(instance.Version));
        !st)
      base::LogWarn("{}: durability stays on: {}", in.value("name", ""), st.error().message());
  }
  for (const auto& [k, v] : got.items()) {
    if (!env.contains(k)) env[k] = v;
  }
  if (const std::string bin = binFolderOf(s, in["id"]); !bin.empty()) path.push_back(bin);
  return base::Ok();
}

// Data about to be deleted needs no orderly shutdown (a checkpoint, a snapshot written,
// the engine tool's wait): the instance's server is ended at once with the guarded forced
// kill, which only signals a process that runs from the instance's engine folder. The
// removal that follows stops, the usual way, whatever is left.
void endServer(Session& s, const std::string& id) {
  auto in = s.Call("GetInstance", Json::array({id}));
  if (!in) return;
  const int pid = in->value("pid", 0);
  const std::string bin = binFolderOf(s, id);
  if (pid <= 0 || bin.empty() || !process::KillIfInside(pid, bin)) return;
  for (int i = 0; i < 400 && process::Alive(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

void RunKeeper(const Options& o, const std::optional<Account>& account, int reportFd, int lifeFd,
               int runPid) {
  // Out of the terminal's reach (see run.h); the run's output stays COMMAND's alone.
  ::setpgid(0, 0);
  ::signal(SIGTTOU, SIG_IGN);
  if (int null = ::open("/dev/null", O_RDONLY); null >= 0) ::dup2(null, STDIN_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  if (account) {
    if (auto st = BecomeAccount(*account); !st) fail(reportFd, st.error());
    SweepLeftoverRuns();  // the account's own leftovers
  }

  const std::string dataRoot = paths::AppDataRoot();
  auto folder = MakeRunFolder(o.memory);
  if (!folder) fail(reportFd, folder.error());
  // From here on, paths of this process name the run's data root.
  ::setenv("KELVARION_DATA_DIR", folder->root.c_str(), 1);
  // Installed engines are looked for (each one's --version run, a good part of a run's
  // time) only when a spec may need one: any but a version that is here already ("latest"
  // and a series like "16" may be an installed one; so may an archive's).
  TransportOptions options;
  options.discoverEngines =
      !o.from.empty() || std::ranges::any_of(o.engines, [](const std::string& spec) {
        const size_t at = spec.find('@');
        const std::string version = at == std::string::npos ? "" : spec.substr(at + 1);
        return version.empty() || version.starts_with("system-") ||
               binFolder(spec.substr(0, at), version).empty();
      });
  auto t = OpenTransport(options);
  if (!t) {
    RemoveRunFolder(*folder);
    fail(reportFd, t.error());
  }
  if (auto st = MarkRunFolder(*folder, ::getpid(), runPid); !st) {
    RemoveRunFolder(*folder);
    fail(reportFd, st.error());
  }
  Session s(**t);
  Made made;
  auto cleanUp = [&] {
    for (const std::string& id : made.ids) {
      endServer(s, id);
      if (auto r = s.Call("DeleteInstance", Json::array({id})); !r)
        base::LogWarn("remove instance {}: {}", id, r.error().message());
    }
    RemoveRunFolder(*folder);
  };

  std::vector<Wanted> wanted;
  for (const std::string& file : o.from) wanted.push_back({"", file});
  for (const std::string& spec : o.engines) wanted.push_back({spec, ""});
  Json env = Json::object(), path = Json::array();
  for (const Wanted& w : wanted) {
    if (letGo(lifeFd)) {  // interrupted while the instances were being made
      cleanUp();
      std::_Exit(kExitOK);
    }
    if (auto st = bringUp(s, w, o.memory, dataRoot, made, env, path); !st) {
      cleanUp();
      fail(reportFd, st.error());
    }
  }
  send(reportFd, Json{{"env", env}, {"path", path}});
  ::close(reportFd);
  awaitRelease(lifeFd);
  cleanUp();
  std::fflush(nullptr);
  std::_Exit(kExitOK);
}

}  // namespace kelvarion::cli
