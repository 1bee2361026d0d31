// `kelvarion up` and `kelvarion down`: the project file's instances made, started and
// described, or stopped. Everything is checked before the first instance is created, so
// a file with a mistake changes nothing.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/strings.h"
#include "cli/internal.h"
#include "cli/project.h"

namespace kelvarion::cli {

using domain::Json;

namespace {

struct Planned {
  ProjectEntry entry;
  std::optional<Json> existing;  // the stored instance of that name
};

base::Result<std::vector<ProjectEntry>> readProject(const Options& o, std::string& file) {
  file = o.spec.empty() ? "kelvarion.json" : o.spec;
  auto text = base::ReadFile(file);
  if (!text) return base::Fail(fmt::format("{}: cannot be read: {}", file, text.error().message()));
  return ParseProject(file, *text);
}

std::optional<Json> findByName(const std::vector<Json>& list, const std::string& name) {
  for (const Json& in : list) {
    if (base::ToLower(in["name"].get<std::string>()) == base::ToLower(name)) return in;
  }
  return std::nullopt;
}

// Whether the entry can be had as written, given what exists; the reason when not.
base::Status check(Session& s, const Planned& p, const std::vector<Json>& list) {
  const ProjectEntry& e = p.entry;
  if (std::find(kEngines.begin(), kEngines.end(), e.engine) == kEngines.end()) {
    return base::Fail(
        fmt::format("unknown engine \"{}\" (known: {})", e.engine, base::Join(kEngines, ", ")));
  }
  if (auto st = CheckVersion(s, e.engine, e.version); !st) return st;
  if (p.existing) {
    const Json& in = *p.existing;
    const bool anyVersion = e.version == "latest";
    if (in["engine"] != e.engine || (!anyVersion && in["version"] != e.version)) {
      return base::Fail(fmt::format("an instance \"{}\" exists with {} {}",
                                    in["name"].get<std::string>(), in["engine"].get<std::string>(),
                                    in["version"].get<std::string>()));
    }
    if (e.port != 0 && in["port"] != e.port) {
      return base::Fail(
          fmt::format("the instance exists on port {}, not {}", in["port"].get<int>(), e.port));
    }
    if (in["status"] != domain::kStatusRunning) {
      auto free = s.Call("CheckPortForInstance", Json::array({in["port"], in["id"]}));
      if (free && !free->get<bool>()) {
        return base::Fail(fmt::format("port {} is already in use by another process on your system",
                                      in["port"].get<int>()));
      }
    }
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
  std::string file;
  auto entries = readProject(o, file);
  if (!entries) return Report(entries.error());
  auto list = s.List();
  if (!list) return Report(list.error());
  s.transport().AwaitManifest();

  std::vector<Planned> plan;
  for (size_t i = 0; i < entries->size(); ++i) {
    Planned p{(*entries)[i], findByName(*list, (*entries)[i].name)};
    if (auto st = check(s, p, *list); !st) {
      return Report(base::Error(fmt::format("{}: entry {} (\"{}\"): {}", file, i + 1, p.entry.name,
                                            st.error().message())));
    }
    plan.push_back(std::move(p));
  }

  std::vector<Json> up;
  for (Planned& p : plan) {
    if (!p.existing) {
      const ProjectEntry& e = p.entry;
      const Json request{
          {"name", e.name}, {"engine", e.engine}, {"version", e.version}, {"port", e.port}};
      auto in = e.from.empty()
                    ? CreateAndWait(s, request)
                    : CallAndWait(s, "ImportSnapshot", Json::array({archiveOf(file, e), request}));
      if (!in) return Report(base::Error(fmt::format("{}: {}", e.name, in.error().message())));
      std::fprintf(stderr, "%s: created\n", e.name.c_str());
      p.existing = *in;
    }
    if (auto r = s.Call("StartInstance", Json::array({(*p.existing)["id"]})); !r) {
      return Report(base::Error(fmt::format("{}: {}", p.entry.name, r.error().message())));
    }
    std::fprintf(stderr, "%s: running\n", p.entry.name.c_str());
    up.push_back(*p.existing);
  }

  Json all = Json::object();
  for (const Json& in : up) {
    auto text = EnvText(s, in, o.format);
    if (!text) return Report(text.error());
    if (o.format == "json") {
      all[in["name"].get<std::string>()] = Json::parse(*text);
    } else {
      std::printf("# %s\n%s", in["name"].get<std::string>().c_str(), text->c_str());
    }
  }
  if (o.format == "json") PrintJson(all);
  return kExitOK;
}

int CmdDown(Session& s, const Options& o) {
  std::string file;
  auto entries = readProject(o, file);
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
