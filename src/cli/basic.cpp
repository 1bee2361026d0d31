// The commands that look at instances or act on them one call at a time.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/env_format.h"
#include "cli/internal.h"
#include "manager/manager.h"

namespace kelvarion::cli {

using domain::Json;

namespace {

std::string str(const Json& j, const char* key) { return j.at(key).get<std::string>(); }

}  // namespace

base::Result<domain::ConnectionDetails> Details(Session& s, const Json& in) {
  auto r = s.Call("ConnectionDetails", Json::array({in["id"]}));
  if (!r) return base::Fail(r.error());
  domain::ConnectionDetails cd;
  cd.Host = r->value("host", "");
  cd.Port = r->value("port", 0);
  cd.User = r->value("user", "");
  cd.Password = r->value("password", "");
  cd.Database = r->value("database", "");
  cd.URI = r->value("uri", "");
  return cd;
}

namespace {

// A start downloads an instance's engine when it is missing (an interrupted creation), from
// the configured manifest: a command that runs the manager itself waits for that manifest
// first, as `new` does, instead of going to the built-in one's addresses.
void awaitManifestForStart(Session& s, const std::vector<Json>& targets) {
  if (!s.transport().InProcess()) return;
  for (const Json& in : targets) {
    if (!s.Call("EngineBinFolder", Json::array({in["id"]}))) {
      s.transport().AwaitManifest();
      return;
    }
  }
}

}  // namespace

void PrintJson(const Json& j) {
  std::printf("%s\n", j.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
}

base::Status PrintTable(Session& s, const std::vector<Json>& list) {
  std::vector<std::vector<std::string>> rows = {
      {"NAME", "ENGINE", "VERSION", "PORT", "STATUS", "URI"}};
  for (const Json& in : list) {
    auto cd = Details(s, in);
    // A listing is no place for secrets: the password is left out (`url`, `info` and `env`
    // give it).
    std::string uri = cd ? cd->URI : "";
    if (cd && !cd->Password.empty()) {
      const std::string secret = ":" + base::PercentEncode(cd->Password) + "@";
      if (const size_t at = uri.find(secret); at != std::string::npos)
        uri.replace(at, secret.size(), ":***@");
    }
    rows.push_back({str(in, "name"), str(in, "engine"), str(in, "version"),
                    std::to_string(in["port"].get<int>()), str(in, "status"), uri});
  }
  std::vector<size_t> width(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += i + 1 < row.size() ? fmt::format("{:<{}}  ", row[i], width[i]) : row[i];
    }
    std::printf("%s\n", line.c_str());
  }
  return base::Ok();
}

base::Result<std::string> EnvText(Session& s, const Json& in, const std::string& format) {
  auto cd = Details(s, in);
  if (!cd) return base::Fail(cd.error());
  return FormatEnv(InstanceEnv(str(in, "engine"), *cd), format);
}

base::Status CheckVersion(Session& s, const std::string& engine, const std::string& version) {
  if (version.empty() || version == "latest") return base::Ok();
  s.transport().AwaitManifest();
  auto list = s.Call("AvailableVersions", Json::array({engine}));
  if (!list) return base::Fail(list.error());
  const auto versions =
      list->is_array() ? list->get<std::vector<std::string>>() : std::vector<std::string>{};
  if (manager::ResolveVersion(versions, version)) return base::Ok();
  return base::Fail(fmt::format("{} has no version \"{}\" (available: {})", engine, version,
                                versions.empty() ? "none" : base::Join(versions, ", ")));
}

int CmdList(Session& s, const Options& o) {
  auto list = s.List();
  if (!list) return Report(list.error());
  if (o.json) {
    PrintJson(Json(*list));
  } else if (o.names) {
    for (const Json& in : *list) std::printf("%s\n", str(in, "name").c_str());
  } else if (auto st = PrintTable(s, *list); !st) {
    return Report(st.error());
  }
  return kExitOK;
}

int CmdLifecycle(Session& s, const Options& o, const std::string& action) {
  auto targets = s.ResolveAll(o.refs);
  if (!targets) return Report(targets.error());
  if (action != "stop") awaitManifestForStart(s, *targets);
  int status = kExitOK;
  for (const Json& in : *targets) {
    base::Status st = base::Ok();
    if (action != "start") {
      if (auto r = s.Call("StopInstance", Json::array({in["id"]})); !r) st = base::Fail(r.error());
    }
    if (st && action != "stop") {
      if (auto r = s.Call("StartInstance", Json::array({in["id"]})); !r) st = base::Fail(r.error());
    }
    if (!st) {
      status = Report(st.error());
      continue;
    }
    std::printf("%s: %s\n", str(in, "name").c_str(), action == "stop" ? "stopped" : "running");
  }
  return status;
}

int CmdAll(Session& s, const std::string& method) {
  if (method == "StartAll") {
    auto list = s.List();
    if (!list) return Report(list.error());
    awaitManifestForStart(s, *list);
  }
  if (auto r = s.Call(method); !r) return Report(r.error());
  return kExitOK;
}

int CmdRemove(Session& s, const Options& o) {
  auto targets = s.ResolveAll(o.refs);
  if (!targets) return Report(targets.error());
  if (!o.yes) {
    if (!::isatty(STDIN_FILENO))
      return UsageError("refusing to delete without --yes: there is no terminal to ask");
    std::vector<std::string> names;
    for (const Json& in : *targets)
      names.push_back(
          fmt::format("{} ({} {})", str(in, "name"), str(in, "engine"), str(in, "version")));
    std::fprintf(stderr, "Delete %s with all %s data? [y/N] ", base::Join(names, ", ").c_str(),
                 names.size() == 1 ? "its" : "their");
    std::string answer;
    std::getline(std::cin, answer);
    answer = base::ToLower(base::TrimSpace(answer));
    if (answer != "y" && answer != "yes") {
      std::fprintf(stderr, "nothing deleted\n");
      return kExitFailed;
    }
  }
  int status = kExitOK;
  for (const Json& in : *targets) {
    if (auto r = s.Call("DeleteInstance", Json::array({in["id"]})); !r) {
      status = Report(r.error());
      continue;
    }
    std::printf("%s: deleted\n", str(in, "name").c_str());
  }
  return status;
}

base::Status CheckNameFree(Session& s, const std::string& name, const std::string& exceptID) {
  // Two instances of one name would make every later command that names it ambiguous.
  auto list = s.List();
  if (!list) return base::Fail(list.error());
  for (const Json& other : *list) {
    if (other["id"] != exceptID && base::ToLower(str(other, "name")) == base::ToLower(name)) {
      return base::Fail(
          fmt::format("an instance named {} already exists", base::Quote(str(other, "name"))));
    }
  }
  return base::Ok();
}

// What the edit dialog does: a new name, or a new port, kept apart on the command line.
int CmdEdit(Session& s, const Options& o, const std::string& action) {
  auto in = s.Resolve(o.name);
  if (!in) return Report(in.error());
  const std::string oldName = str(*in, "name");
  std::string name = oldName;
  int port = (*in)["port"].get<int>();
  if (action == "rename") {
    name = base::TrimSpace(o.newName);
    if (auto st = CheckNameFree(s, name, str(*in, "id")); !st) return Report(st.error());
  } else {
    port = o.port;
  }
  if (auto r = s.Call("UpdateInstance", Json::array({(*in)["id"], name, port})); !r)
    return Report(r.error());
  if (action == "rename") {
    std::printf("%s: renamed to %s\n", oldName.c_str(), name.c_str());
  } else {
    std::printf("%s: port %d\n", name.c_str(), port);
  }
  return kExitOK;
}

int CmdInfo(Session& s, const Options& o) {
  auto in = s.Resolve(o.name);
  if (!in) return Report(in.error());
  auto raw = s.Call("ConnectionDetails", Json::array({(*in)["id"]}));
  if (!raw) return Report(raw.error());
  if (o.json) {
    PrintJson(Json{{"instance", *in}, {"connection", *raw}});
    return kExitOK;
  }
  const int pid = (*in)["pid"].get<int>();
  const std::string status = str(*in, "status") + (pid > 0 ? fmt::format(" (pid {})", pid) : "");
  const std::string password = raw->value("password", "");
  const std::pair<const char*, std::string> lines[] = {
      {"Name", str(*in, "name")},
      {"ID", str(*in, "id")},
      {"Engine", str(*in, "engine") + " " + str(*in, "version")},
      {"Status", status},
      {"Host", raw->value("host", "")},
      {"Port", std::to_string(raw->value("port", 0))},
      {"User", raw->value("user", "")},
      {"Password", password.empty() ? "(none)" : password},
      {"Database", raw->value("database", "")},
      {"URI", raw->value("uri", "")},
      {"Data", str(*in, "data_dir")},
      {"Logs", str(*in, "log_dir")},
  };
  for (const auto& [k, v] : lines)
    std::printf("%-10s%s\n", (std::string(k) + ":").c_str(), v.c_str());
  return kExitOK;
}

int CmdURL(Session& s, const Options& o) {
  auto in = s.Resolve(o.name);
  if (!in) return Report(in.error());
  auto cd = Details(s, *in);
  if (!cd) return Report(cd.error());
  std::printf("%s\n", cd->URI.c_str());
  return kExitOK;
}

int CmdEnv(Session& s, const Options& o) {
  auto in = s.Resolve(o.name);
  if (!in) return Report(in.error());
  auto text = EnvText(s, *in, o.format);
  if (!text) return Report(text.error());
  std::fputs(text->c_str(), stdout);
  return kExitOK;
}

int CmdVersions(Session& s, const Options& o) {
  s.transport().AwaitManifest();
  const std::vector<std::string> engines =
      o.spec.empty() ? kEngines : std::vector<std::string>{o.spec};
  Json all = Json::object();
  for (const std::string& engine : engines) {
    auto r = s.Call("AvailableVersions", Json::array({engine}));
    if (!r) return Report(r.error());
    all[engine] = r->is_array() ? *r : Json::array();
  }
  // An engine without versions is no empty answer: the page's reason says why.
  auto reasons = s.Call("EngineAvailability");
  const auto reason = [&](const std::string& engine) {
    const std::string r = reasons && reasons->is_object() ? reasons->value(engine, "") : "";
    return r.empty() ? fmt::format("no {} versions are offered", engine) : r;
  };
  if (!o.spec.empty() && all[o.spec].empty()) return Report(base::Error(reason(o.spec)));
  if (o.json) {
    PrintJson(o.spec.empty() ? all : all[o.spec]);
  } else if (!o.spec.empty()) {
    for (const Json& v : all[o.spec]) std::printf("%s\n", v.get<std::string>().c_str());
  } else {
    for (const auto& [engine, list] : all.items()) {
      std::printf("%-12s%s\n", engine.c_str(),
                  list.empty() ? ("(none: " + reason(engine) + ")").c_str()
                               : base::Join(list.get<std::vector<std::string>>(), " ").c_str());
    }
  }
  return kExitOK;
}

}  // namespace kelvarion::cli
