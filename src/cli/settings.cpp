// `kelvarion config` (an instance's own settings), `kelvarion ext` (its server's
// extensions) and `kelvarion log-limit` (how large the instances' logs grow), through the
// same methods as the page's Settings, Extensions and the program's settings.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "cli/internal.h"
#include "cli/session.h"
#include "process/process.h"

namespace kelvarion::cli {

using domain::Json;

namespace {

void printPending(const Json& settings) {
  const Json& pending = settings.at("restart_needed");
  if (pending.empty()) return;
  std::vector<std::string> keys = pending.get<std::vector<std::string>>();
  std::fprintf(stderr, "%s wait for a restart (kelvarion restart)\n",
               base::Join(keys, ", ").c_str());
}

// Runs $VISUAL or $EDITOR (else vi) on `file` in this terminal, in place of this process.
int edit(Session& s, const std::string& file) {
  std::string editor = "vi";
  for (const char* var : {"VISUAL", "EDITOR"}) {
    if (const char* v = std::getenv(var); v != nullptr && *v != '\0') {
      editor = v;
      break;
    }
  }
  auto exe = process::LookPath(editor);
  if (!exe) return Report(base::Error(fmt::format("editor {} not found", editor)));
  std::fprintf(stderr, "the file is read at the instance's next start\n");
  s.transport().Finish();
  std::fflush(nullptr);
  std::vector<std::string> argvText{*exe, file};
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(exe->c_str(), argv.data());
  return Report(base::Error(fmt::format("exec {}: {}", *exe, std::strerror(errno))));
}

}  // namespace

int CmdConfig(Session& s, const Options& o) {
  auto in = s.Resolve(o.name);
  if (!in) return Report(in.error());
  const Json id = (*in)["id"];
  if (o.words.size() > 2) return UsageError("config takes at most KEY and VALUE");
  if (!o.unset.empty() || o.words.size() == 2) {
    if (!o.unset.empty() && !o.words.empty())
      return UsageError("--unset cannot be given with KEY and VALUE");
    const Json changes =
        o.unset.empty() ? Json{{o.words[0], o.words[1]}} : Json{{o.unset, nullptr}};
    auto set = s.Call("SetSettings", Json::array({id, changes}));
    if (!set) return Report(set.error());
    printPending(*set);
    return kExitOK;
  }
  auto settings = s.Call("GetSettings", Json::array({id}));
  if (!settings) return Report(settings.error());
  if (o.edit) return edit(s, settings->at("file").get<std::string>());
  if (o.words.size() == 1) {
    for (const Json& kv : settings->at("settings")) {
      if (base::ToLower(kv.at("key").get<std::string>()) == base::ToLower(o.words[0])) {
        std::printf("%s\n", kv.at("value").get<std::string>().c_str());
        return kExitOK;
      }
    }
    std::fprintf(stderr, "%s is not set in %s (the engine's default applies)\n", o.words[0].c_str(),
                 settings->at("file").get<std::string>().c_str());
    return kExitFailed;
  }
  std::printf("# %s\n", settings->at("file").get<std::string>().c_str());
  for (const Json& kv : settings->at("settings")) {
    std::printf("%s = %s\n", kv.at("key").get<std::string>().c_str(),
                kv.at("value").get<std::string>().c_str());
  }
  if (!settings->at("ignored").empty()) {
    std::fprintf(stderr, "not used (Kelvarion's own): %s\n",
                 base::Join(settings->at("ignored").get<std::vector<std::string>>(), ", ").c_str());
  }
  printPending(*settings);
  return kExitOK;
}

int CmdExt(Session& s, const Options& o) {
  auto in = s.Resolve(o.name);
  if (!in) return Report(in.error());
  const Json id = (*in)["id"];
  const std::string action = o.words.empty() ? "list" : o.words[0];
  if (action == "list") {
    if (o.words.size() > 1) return UsageError("ext list takes no extension");
    auto list = s.Call("ListExtensions", Json::array({id, o.database}));
    if (!list) return Report(list.error());
    for (const Json& e : *list) {
      const std::string installed = e.at("installed_version");
      std::printf("%-24s %-10s %s\n", e.at("name").get<std::string>().c_str(),
                  installed.empty() ? "-" : installed.c_str(),
                  e.at("comment").get<std::string>().c_str());
    }
    return kExitOK;
  }
  if (action != "enable" && action != "disable")
    return UsageError("ext takes list, enable EXT or disable EXT");
  if (o.words.size() != 2) return UsageError("ext " + action + " takes one extension");
  const bool enable = action == "enable";
  // The command line restarts the instance itself when the extension needs it: asked for
  // an extension, the user wants it working.
  auto done = s.Call("SetExtension", Json::array({id, o.database, o.words[1], enable, enable}));
  if (!done) return Report(done.error());
  std::printf("%s: %s %s\n", (*in)["name"].get<std::string>().c_str(), o.words[1].c_str(),
              enable ? "enabled" : "disabled");
  // A disabled extension's library leaves the preload setting; the server that has it
  // loaded keeps running until the user restarts it.
  printPending(*done);
  return kExitOK;
}

int CmdLogLimit(Session& s, const Options& o) {
  if (!o.words.empty()) {
    // The word goes as written: the method checks it, with the page's words for a bad one.
    if (auto set = s.Call("SetLogLimitMiB", Json::array({o.words[0]})); !set)
      return Report(set.error());
  }
  auto mib = s.Call("GetLogLimitMiB", Json::array());
  if (!mib) return Report(mib.error());
  std::printf("%d MiB\n", mib->get<int>());
  return kExitOK;
}

}  // namespace kelvarion::cli
