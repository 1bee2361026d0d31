#include "app/bindings.h"

#include <fmt/format.h>

namespace kelvarion::app {

using domain::Json;
using Arg = Bindings::Arg;

namespace {

CallResult ok(Json value = nullptr) { return {CallResult::Kind::kOk, std::move(value), ""}; }
CallResult failed(const base::Error& e) { return {CallResult::Kind::kError, nullptr, e.message()}; }

// Result and value conversions to the page's JSON.
Json toJson(const std::string& s) { return s; }
Json toJson(const std::vector<std::string>& v) { return Json(v); }
Json toJson(const domain::Instance& in) { return domain::ToJson(in); }
Json toJson(const domain::ConnectionDetails& cd) { return domain::ToJson(cd); }
Json toJson(const std::vector<domain::Instance>& list) { return domain::ToJson(list); }
Json toJson(const updater::ReleaseInfoPtr& info) { return updater::ToJson(*info); }

CallResult fromStatus(const base::Status& st) { return st ? ok() : failed(st.error()); }
template <typename T>
CallResult fromResult(const base::Result<T>& r) {
  return r ? ok(toJson(*r)) : failed(r.error());
}

const char* argTypeName(Arg a) {
  switch (a) {
    case Arg::kString: return "a string";
    case Arg::kInt: return "an integer";
    case Arg::kBool: return "a boolean";
    case Arg::kCreateRequest: return "an object";
  }
  return "?";
}

bool argMatches(Arg a, const Json& v) {
  switch (a) {
    case Arg::kString: return v.is_string();
    case Arg::kInt:
      return v.is_number_integer() && v.get<int64_t>() >= INT32_MIN && v.get<int64_t>() <= INT32_MAX;
    case Arg::kBool: return v.is_boolean();
    case Arg::kCreateRequest: return DecodeCreateRequest(v).has_value();
  }
  return false;
}

std::string str(const Json& args, size_t i) { return args[i].get<std::string>(); }
int num(const Json& args, size_t i) { return args[i].get<int>(); }

}  // namespace

base::Result<manager::CreateInstanceRequest> DecodeCreateRequest(const Json& j) {
  if (!j.is_object()) return base::Fail("not an object");
  manager::CreateInstanceRequest req;
  const struct {
    const char* key;
    std::string* out;
  } texts[] = {{"name", &req.Name}, {"engine", &req.Engine}, {"version", &req.Version}};
  for (const auto& t : texts) {
    auto it = j.find(t.key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Fail(fmt::format("\"{}\" must be a string", t.key));
    *t.out = it->get<std::string>();
  }
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    if (!argMatches(Arg::kInt, *it)) return base::Fail("\"port\" must be an integer");
    req.Port = it->get<int>();
  }
  return req;
}

void Bindings::add(const std::string& name, std::vector<Arg> args, std::function<CallResult(const Json&)> handler) {
  table_[name] = Entry{std::move(args), std::move(handler)};
}

std::vector<std::string> Bindings::Methods() const {
  std::vector<std::string> names;
  for (const auto& [name, entry] : table_) names.push_back(name);
  return names;
}

CallResult Bindings::Call(const std::string& method, const Json& args) const {
  const auto it = table_.find(method);
  if (it == table_.end()) return {CallResult::Kind::kUnknownMethod, nullptr, "unknown method " + method};
  const Entry& e = it->second;
  if (!args.is_array()) {
    return {CallResult::Kind::kBadArguments, nullptr, method + ": arguments must be a JSON array"};
  }
  if (args.size() != e.args.size()) {
    return {CallResult::Kind::kBadArguments, nullptr,
            fmt::format("{}: expects {} argument{}, got {}", method, e.args.size(), e.args.size() == 1 ? "" : "s",
                        args.size())};
  }
  for (size_t i = 0; i < e.args.size(); ++i) {
    if (!argMatches(e.args[i], args[i])) {
      return {CallResult::Kind::kBadArguments, nullptr,
              fmt::format("{}: argument {} must be {}", method, i + 1, argTypeName(e.args[i]))};
    }
  }
  return e.handler(args);
}

Bindings::Bindings(std::shared_ptr<App> app) : app_(std::move(app)) {
  App& a = *app_;
  const Arg S = Arg::kString, I = Arg::kInt, B = Arg::kBool;

  add("AvailableVersions", {S}, [&a](const Json& x) { return fromResult(a.AvailableVersions(str(x, 0))); });
  add("CheckForUpdates", {}, [&a](const Json&) { return fromResult(a.CheckForUpdates()); });
  add("CheckPort", {I}, [&a](const Json& x) { return ok(a.CheckPort(num(x, 0))); });
  add("CheckPortForInstance", {I, S},
      [&a](const Json& x) { return ok(a.CheckPortForInstance(num(x, 0), str(x, 1))); });
  add("ConfirmAndQuit", {}, [&a](const Json&) { return a.ConfirmAndQuit(), ok(); });
  add("ConnectionDetails", {S}, [&a](const Json& x) { return fromResult(a.ConnectionDetails(str(x, 0))); });
  add("CreateInstance", {Arg::kCreateRequest},
      [&a](const Json& x) { return fromResult(a.CreateInstance(*DecodeCreateRequest(x[0]))); });
  add("DeleteInstance", {S}, [&a](const Json& x) { return fromStatus(a.DeleteInstance(str(x, 0))); });
  add("DownloadEngine", {S, S}, [&a](const Json& x) { return fromStatus(a.DownloadEngine(str(x, 0), str(x, 1))); });
  add("DownloadUpdate", {}, [&a](const Json&) { return a.DownloadUpdate(), ok(); });
  add("EngineBinFolder", {S}, [&a](const Json& x) { return fromResult(a.EngineBinFolder(str(x, 0))); });
  add("GetAppVersion", {}, [&a](const Json&) { return ok(a.GetAppVersion()); });
  add("GetInstance", {S}, [&a](const Json& x) { return fromResult(a.GetInstance(str(x, 0))); });
  add("GetLaunchOnLogin", {}, [&a](const Json&) { return ok(a.GetLaunchOnLogin()); });
  add("GetLogs", {S, I}, [&a](const Json& x) { return fromResult(a.GetLogs(str(x, 0), num(x, 1))); });
  add("GetOpenInMenuBar", {}, [&a](const Json&) { return ok(a.GetOpenInMenuBar()); });
  add("GetTrayAvailable", {}, [&a](const Json&) { return ok(a.GetTrayAvailable()); });
  add("GetUpdateProgress", {}, [&a](const Json&) { return ok(updater::ToJson(a.GetUpdateProgress())); });
  add("InstallUpdate", {}, [&a](const Json&) { return fromStatus(a.InstallUpdate()); });
  add("IsQuitting", {}, [&a](const Json&) { return ok(a.IsQuitting()); });
  add("ListInstances", {}, [&a](const Json&) { return fromResult(a.ListInstances()); });
  add("MarkQuitting", {}, [&a](const Json&) { return a.MarkQuitting(), ok(); });
  add("NotifyMinimizedToTray", {}, [&a](const Json&) { return a.NotifyMinimizedToTray(), ok(); });
  add("OpenDataDir", {S}, [&a](const Json& x) { return fromStatus(a.OpenDataDir(str(x, 0))); });
  add("OpenTerminal", {S}, [&a](const Json& x) { return fromStatus(a.OpenTerminal(str(x, 0))); });
  add("OpenURL", {S}, [&a](const Json& x) { return fromStatus(a.OpenURL(str(x, 0))); });
  add("Quit", {}, [&a](const Json&) { return a.Quit(), ok(); });
  add("SetLaunchOnLogin", {B}, [&a](const Json& x) { return fromStatus(a.SetLaunchOnLogin(x[0].get<bool>())); });
  add("SetOpenInMenuBar", {B}, [&a](const Json& x) { return fromStatus(a.SetOpenInMenuBar(x[0].get<bool>())); });
  add("StartAll", {}, [&a](const Json&) { return fromStatus(a.StartAll()); });
  add("StartInstance", {S}, [&a](const Json& x) { return fromStatus(a.StartInstance(str(x, 0))); });
  add("StopAll", {}, [&a](const Json&) { return fromStatus(a.StopAll()); });
  add("StopInstance", {S}, [&a](const Json& x) { return fromStatus(a.StopInstance(str(x, 0))); });
  add("SuggestName", {S, S}, [&a](const Json& x) { return ok(a.SuggestName(str(x, 0), str(x, 1))); });
  add("SuggestPort", {S}, [&a](const Json& x) { return ok(a.SuggestPort(str(x, 0))); });
  add("UpdateInstance", {S, S, I},
      [&a](const Json& x) { return fromStatus(a.UpdateInstance(str(x, 0), str(x, 1), num(x, 2))); });
}

}  // namespace kelvarion::app
