// `kelvarion up` and `kelvarion down`: the project file's instances made, started and
// described, or stopped. Everything is checked before the first instance is created, ports
// included (a suggested port is chosen during the check, clear of the ports the file names),
// so a file with a mistake changes nothing. The ports are checked again after the creations,
// before the first start; and when a step after the check fails (a download, a port taken
// meanwhile, a start), what this `up` created is deleted again and what it started is
// stopped again.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/internal.h"
#include "cli/project.h"
#include "cli/project_env.h"
#include "domain/catalogue.h"
#include "manager/manager.h"

namespace kelvarion::cli {

using domain::Json;

namespace {

struct Planned {
  ProjectEntry entry;
  std::optional<Json> existing;  // the stored instance of that name
  int port = 0;                  // a new instance's port: the file's, or chosen in the check
  std::string upgradeTo{};       // a newer version the file names for the existing instance
};

std::string projectFile(const Options& o) { return o.spec.empty() ? "kelvarion.json" : o.spec; }

std::string where(const std::string& file, size_t i, const std::string& name) {
  return fmt::format("{}: entry {} ({})", file, i + 1, base::Quote(name));
}

std::optional<Json> findByName(const std::vector<Json>& list, const std::string& name) {
  for (const Json& in : list) {
    if (base::ToLower(in["name"].get<std::string>()) == base::ToLower(name)) return in;
  }
  return std::nullopt;
}

// Whether an existing instance that is not running can start on its port. Its own server,
// started meanwhile by another command (two `up`s of one file at once), holds the port
// without being in the way: that start finds it running.
base::Status portFreeFor(Session& s, const Json& in) {
  auto free = s.Call("CheckPortForInstance", Json::array({in["port"], in["id"]}));
  if (!free) return base::Fail(free.error());
  if (free->get<bool>()) return base::Ok();
  auto now = s.Call("GetInstance", Json::array({in["id"]}));
  if (now &&
      ((*now)["status"] == domain::kStatusRunning || (*now)["status"] == domain::kStatusStarting)) {
    return base::Ok();
  }
  return base::Fail(fmt::format("port {} is already in use by another process on your system",
                                in["port"].get<int>()));
}

// Whether the entry can be had as written, given what exists; the reason when not.
base::Status check(Session& s, Planned& p, const std::vector<Json>& list) {
  const ProjectEntry& e = p.entry;
  if (std::find(kEngines.begin(), kEngines.end(), e.engine) == kEngines.end()) {
    return base::Fail(
        fmt::format("unknown engine \"{}\" (known: {})", e.engine, base::Join(kEngines, ", ")));
  }
  if (auto st = CheckVersion(s, e.engine, e.version); !st) return st;
  if (p.existing) {
    const Json& in = *p.existing;
    // "latest" takes whatever version it has, "16" any of the 16 series.
    const bool fits =
        manager::ResolveVersion({in["version"].get<std::string>()}, e.version).has_value();
    if (in["engine"] == e.engine && !fits) {
      // A newer version of the same engine is an upgrade, done only when asked for.
      auto newer = s.Call("UpgradeVersions", Json::array({in["id"]}));
      if (!newer) return base::Fail(newer.error());
      if (auto to = manager::ResolveVersion(newer->get<std::vector<std::string>>(), e.version)) {
        p.upgradeTo = *to;
        return base::Ok();
      }
    }
    if (in["engine"] != e.engine || !fits) {
      return base::Fail(fmt::format("an instance \"{}\" exists with {} {}",
                                    in["name"].get<std::string>(), in["engine"].get<std::string>(),
                                    in["version"].get<std::string>()));
    }
    if (e.port != 0 && in["port"] != e.port) {
      return base::Fail(
          fmt::format("the instance exists on port {}, not {}", in["port"].get<int>(), e.port));
    }
    if (in["status"] != domain::kStatusRunning) return portFreeFor(s, in);
    return base::Ok();
  }
  if (e.port == 0) return base::Ok();
  for (const Json& in : list) {
    if (in["port"] == e.port) {
      return base::Fail(fmt::format("port {} is already assigned to \"{}\"", e.port,
                                    in["name"].get<std::string>()));
    }
  }
  auto free = s.Call("CheckPort", Json::array({e.port}));
  if (!free) return base::Fail(free.error());
  if (!free->get<bool>())
    return base::Fail(
        fmt::format("port {} is already in use by another process on your system", e.port));
  return base::Ok();
}

// A free port for a new instance, clear of the ports the file itself books.
base::Result<int> choosePort(Session& s, const std::string& engine, const std::set<int>& booked) {
  auto first = s.Call("SuggestPort", Json::array({engine}));
  if (!first) return base::Fail(first.error());
  for (int port = first->get<int>(); domain::ValidPort(port); ++port) {
    if (booked.contains(port)) continue;
    auto free = s.Call("CheckPort", Json::array({port}));
    if (!free) return base::Fail(free.error());
    if (free->get<bool>()) return port;
  }
  return base::Fail("no available port found for " + engine);
}

// What this `up` changed, to be taken back when a later step fails.
class Undo {
 public:
  explicit Undo(Session& s) : s_(s) {}
  void Created(const std::string& id, const std::string& name) {
    steps_.push_back({id, name, true});
  }
  void Started(const std::string& id, const std::string& name) {
    steps_.push_back({id, name, false});
  }
  // Deletes what was created (stopping it first) and stops what was started, newest first.
  void Run() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      const Json id = Json::array({it->id});
      if (auto r = s_.Call(it->created ? "DeleteInstance" : "StopInstance", id); !r) {
        std::fprintf(stderr, "%s: could not be %s again: %s\n", it->name.c_str(),
                     it->created ? "deleted" : "stopped", r.error().message().c_str());
      } else {
        std::fprintf(stderr, "%s: %s again\n", it->name.c_str(),
                     it->created ? "deleted" : "stopped");
      }
    }
    steps_.clear();
  }

 private:
  struct Step {
    std::string id, name;
    bool created;
  };
  Session& s_;
  std::vector<Step> steps_;
};

// The entry's snapshot archive, its path taken relative to the project file's folder.
std::string archiveOf(const std::string& projectFile, const ProjectEntry& e) {
  const std::filesystem::path from(e.from);
  if (from.is_absolute()) return from.lexically_normal().string();
  return std::filesystem::absolute(std::filesystem::path(projectFile).parent_path() / from)
      .lexically_normal()
      .string();
}

}  // namespace

int CmdUp(Session& s, const Options& o) {
  const std::string file = projectFile(o);
  auto entries = ReadProject(file);
  if (!entries) return Report(entries.error());
  auto list = s.List();
  if (!list) return Report(list.error());
  s.transport().AwaitManifest();

  std::vector<Planned> plan;
  std::set<int> booked;  // the ports the file's new instances take
  for (size_t i = 0; i < entries->size(); ++i) {
    Planned p{(*entries)[i], findByName(*list, (*entries)[i].name), (*entries)[i].port};
    if (auto st = check(s, p, *list); !st)
      return Report(base::Error(where(file, i, p.entry.name) + ": " + st.error().message()));
    if (!p.existing && p.port != 0) booked.insert(p.port);
    plan.push_back(std::move(p));
  }
  for (size_t i = 0; i < plan.size(); ++i) {
    Planned& p = plan[i];
    if (p.existing || p.port != 0) continue;
    auto port = choosePort(s, p.entry.engine, booked);
    if (!port)
      return Report(base::Error(where(file, i, p.entry.name) + ": " + port.error().message()));
    p.port = *port;
    booked.insert(*port);
  }

  // Creation first, for every entry; then the ports once more, as a download or an
  // initialisation may have taken long enough for another program to take one; then the
  // starts. A failure takes back what this `up` did so far.
  Undo undo(s);
  const auto fail = [&](size_t i, const std::string& message) {
    const int status = Report(base::Error(where(file, i, plan[i].entry.name) + ": " + message));
    undo.Run();
    return status;
  };
  std::vector<bool> created(plan.size(), false);
  for (size_t i = 0; i < plan.size(); ++i) {
    Planned& p = plan[i];
    if (p.existing) continue;
    const ProjectEntry e = p.entry;
    std::string id;
    const Json request{{"name", e.name},
                       {"engine", e.engine},
                       {"version", e.version},
                       {"port", p.port},
                       {"exact_name", true}};
    auto in = e.from.empty() ? CreateAndWait(s, request, &id)
                             : CallAndWait(s, "ImportSnapshot",
                                           Json::array({archiveOf(file, e), request}), &id);
    if (!id.empty()) undo.Created(id, e.name);
    if (in) {
      std::fprintf(stderr, "%s: created\n", e.name.c_str());
      p.existing = *in;
      created[i] = true;
    } else if (auto now = s.List(); id.empty() && now && findByName(*now, e.name)) {
      // Made by another command since the check (two `up`s of one file at once): the same
      // instance, if it still fits the entry.
      p = Planned{e, findByName(*now, e.name), 0};
      if (auto st = check(s, p, *now); !st) return fail(i, st.error().message());
    } else {
      return fail(i, in.error().message());
    }
  }
  for (size_t i = 0; i < plan.size(); ++i) {
    Planned& p = plan[i];
    if (p.upgradeTo.empty()) continue;
    const std::string name = p.entry.name, from = (*p.existing)["version"];
    if (!o.upgrade) {
      std::fprintf(stderr, "%s: runs %s, the file names %s; `kelvarion up --upgrade` upgrades it\n",
                   name.c_str(), from.c_str(), p.upgradeTo.c_str());
      continue;
    }
    std::fprintf(stderr, "%s: upgrading %s -> %s...\n", name.c_str(), from.c_str(),
                 p.upgradeTo.c_str());
    if (auto r = s.Call("UpgradeInstance", Json::array({(*p.existing)["id"], p.upgradeTo})); !r)
      return fail(i, r.error().message());
    auto now = s.Call("GetInstance", Json::array({(*p.existing)["id"]}));
    if (!now) return fail(i, now.error().message());
    p.existing = *now;
    std::fprintf(stderr, "%s: upgraded to %s (the snapshot \"before upgrade to %s\" leads back)\n",
                 name.c_str(), p.upgradeTo.c_str(), p.upgradeTo.c_str());
  }
  for (size_t i = 0; i < plan.size(); ++i) {
    const Json& in = *plan[i].existing;
    if (in["status"] == domain::kStatusRunning) continue;
    if (auto st = portFreeFor(s, in); !st) return fail(i, st.error().message());
  }
  for (size_t i = 0; i < plan.size(); ++i) {
    if (plan[i].entry.settings.empty()) continue;
    const Json& in = *plan[i].existing;
    auto set = s.Call("SetSettings", Json::array({in["id"], plan[i].entry.settings}));
    if (!set) return fail(i, set.error().message());
    if (const Json& pending = set->at("restart_needed"); !pending.empty()) {
      std::fprintf(stderr, "%s: %s wait for a restart (kelvarion restart %s)\n",
                   plan[i].entry.name.c_str(),
                   base::Join(pending.get<std::vector<std::string>>(), ", ").c_str(),
                   plan[i].entry.name.c_str());
    }
  }
  std::vector<Json> up;
  for (size_t i = 0; i < plan.size(); ++i) {
    const Json& in = *plan[i].existing;
    if (in["status"] != domain::kStatusRunning) {
      if (auto r = s.Call("StartInstance", Json::array({in["id"]})); !r)
        return fail(i, r.error().message());
      if (!created[i]) undo.Started(in["id"], plan[i].entry.name);
    }
    std::fprintf(stderr, "%s: running\n", plan[i].entry.name.c_str());
    up.push_back(in);
  }

  std::vector<EnvSource> sources;
  for (size_t i = 0; i < up.size(); ++i) {
    auto cd = Details(s, up[i]);
    if (!cd) return Report(cd.error());
    sources.push_back({up[i]["name"], up[i]["engine"], *cd, plan[i].entry.primary});
  }
  auto text = FormatBlocks(ProjectEnv(sources), o.format);
  if (!text) return Report(text.error());
  std::fputs(text->c_str(), stdout);
  return kExitOK;
}

int CmdDown(Session& s, const Options& o) {
  auto entries = ReadProject(projectFile(o));
  if (!entries) return Report(entries.error());
  auto list = s.List();
  if (!list) return Report(list.error());
  int status = kExitOK;
  for (const ProjectEntry& e : *entries) {
    auto in = findByName(*list, e.name);
    if (!in) {
      std::fprintf(stderr, "%s: not created\n", e.name.c_str());
      continue;
    }
    if (auto r = s.Call("StopInstance", Json::array({(*in)["id"]})); !r) {
      status = Report(base::Error(fmt::format("{}: {}", e.name, r.error().message())));
      continue;
    }
    std::printf("%s: stopped\n", e.name.c_str());
  }
  return status;
}

}  // namespace kelvarion::cli
