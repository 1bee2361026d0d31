/*
 * Builds the name-to-handler table the page calls, one entry per App member function, and checks
 * JSON arguments before any member runs. For each member, templates derive a list of argument
 * kinds from the parameter types through Param. They also build a handler that decodes the array
 * elements in order, calls the member on the App, and turns the return value into a CallResult
 * through reply and toJson. Call looks up the name, checks that args is an array of the right
 * length and that each element matches its kind, and only then runs the handler.
 * DecodeCreateRequest serves both the check and the decoding of creation requests.
 */
#include "app/bindings.h"

#include <fmt/format.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace kelvarion::app {

using domain::Json;
using Arg = Bindings::Arg;

namespace {

// A success with no payload answers JSON null. A failure carries only the error's text, with a
// null value.
CallResult ok(Json value = nullptr) { return {CallResult::Kind::kOk, std::move(value), ""}; }
CallResult failed(const base::Error& e) { return {CallResult::Kind::kError, nullptr, e.message()}; }

// Result and value conversions to the page's JSON.
Json toJson(const std::string& s) { return s; }
Json toJson(const Json& j) { return j; }
Json toJson(const std::vector<std::string>& v) { return Json(v); }
Json toJson(const std::map<std::string, std::string>& m) { return Json(m); }
Json toJson(const domain::Instance& in) { return domain::ToJson(in); }
Json toJson(const domain::ConnectionDetails& cd) { return domain::ToJson(cd); }
Json toJson(const std::vector<domain::Instance>& list) { return domain::ToJson(list); }
Json toJson(const domain::Snapshot& snap) { return domain::ToJson(snap); }
Json toJson(const std::vector<domain::Snapshot>& list) { return domain::ToJson(list); }
// An upgrade plan goes to the page as an object with the four keys from, to, route and findings.
Json toJson(const manager::UpgradePlan& plan) {
  return {{"from", plan.From}, {"to", plan.To}, {"route", plan.Route}, {"findings", plan.Findings}};
}
Json toJson(const updater::ReleaseInfoPtr& info) { return updater::ToJson(*info); }
Json toJson(const updater::UpdateProgress& p) { return updater::ToJson(p); }
// An empty optional answers null, which is how NextFreePort reports that no free port exists.
Json toJson(const std::optional<int>& port) { return port ? Json(*port) : Json(nullptr); }
// This is the fallback for plain values such as bool and int. Overload resolution prefers the
// exact non-template overloads above for their types.
template <typename T>
Json toJson(const T& plain) {  // bool, int
  return Json(plain);
}

// A method's return value as the page's answer.
CallResult reply(const base::Status& st) { return st ? ok() : failed(st.error()); }
// Partial ordering picks this overload over the plain-value template for any base::Result. A
// failure's error text becomes the answer, and a success's value goes through toJson.
template <typename T>
CallResult reply(const base::Result<T>& r) {
  return r ? ok(toJson(*r)) : failed(r.error());
}
template <typename T>
CallResult reply(const T& value) {
  return ok(toJson(value));
}

// Names an argument kind in refusal messages, for example "argument 1 must be a string". A
// creation request is reported as an object, and "?" is returned only for a value outside the
// enum.
const char* argTypeName(Arg a) {
  switch (a) {
    case Arg::kString:
      return "a string";
    case Arg::kInt:
      return "an integer";
    case Arg::kBool:
      return "a boolean";
    case Arg::kCreateRequest:
    case Arg::kObject:
      return "an object";
  }
  return "?";
}

bool argMatches(Arg a, const Json& v) {
  switch (a) {
    case Arg::kString:
      return v.is_string();
    case Arg::kInt:
      // The value must be a JSON integer inside the 32-bit range, so the later get<int> cannot
      // narrow it. 5432.5 fails the integer test, and 99999999999 fails the range test.
      return v.is_number_integer() && v.get<int64_t>() >= INT32_MIN &&
             v.get<int64_t>() <= INT32_MAX;
    case Arg::kBool:
      return v.is_boolean();
    case Arg::kCreateRequest:
      // The whole request is decoded during the check, so a bad field refuses the argument.
      // {"engine": 5} is reported as "must be an object".
      return DecodeCreateRequest(v).has_value();
    case Arg::kObject:
      return v.is_object();
  }
  return false;
}

// The argument kind of a parameter type and the decoding of a checked argument.
template <typename T>
struct Param;
// Param is only declared for other types, so binding a member with any other parameter type fails
// to compile.
template <>
struct Param<std::string> {
  static constexpr Arg kKind = Arg::kString;
  static std::string Decode(const Json& v) { return v.get<std::string>(); }
};
template <>
struct Param<int> {
  static constexpr Arg kKind = Arg::kInt;
  static int Decode(const Json& v) { return v.get<int>(); }
};
template <>
struct Param<bool> {
  static constexpr Arg kKind = Arg::kBool;
  static bool Decode(const Json& v) { return v.get<bool>(); }
};
template <>
struct Param<manager::CreateInstanceRequest> {
  static constexpr Arg kKind = Arg::kCreateRequest;
  // This is reached only after argMatches accepted the same value, so the Result holds a request.
  static manager::CreateInstanceRequest Decode(const Json& v) { return *DecodeCreateRequest(v); }
};
template <>
struct Param<Json> {
  static constexpr Arg kKind = Arg::kObject;
  static Json Decode(const Json& v) { return v; }
};
// Strips const and references, so a const std::string& parameter uses Param<std::string>.
template <typename T>
using ParamOf = Param<std::remove_cvref_t<T>>;

// Calls the member with the (already checked) arguments and turns its result into the answer.
template <typename Method, typename R, typename... P, size_t... I>
CallResult invoke(App& a, Method m, const Json& args, std::index_sequence<I...>) {
  if constexpr (std::is_void_v<R>) {
    (a.*m)(ParamOf<P>::Decode(args[I])...);
    return ok();
  } else {
    return reply((a.*m)(ParamOf<P>::Decode(args[I])...));
  }
}

// The table entry of a member function: argument kinds from its parameter types.
template <typename Method, typename R, typename... P>
Bindings::Entry entry(App& a, Method m) {
  // The lambda keeps a reference to the App and a copy of the member pointer. Bindings holds the
  // App through app_ for as long as its table exists.
  return {{ParamOf<P>::kKind...}, [&a, m](const Json& args) {
            return invoke<Method, R, P...>(a, m, args, std::index_sequence_for<P...>{});
          }};
}
// Deduces the return type and parameter types from the member pointer and passes them to entry
// explicitly. The const overload below does the same for const members.
template <typename R, typename... P>
Bindings::Entry member(App& a, R (App::*m)(P...)) {
  return entry<decltype(m), R, P...>(a, m);
}
template <typename R, typename... P>
Bindings::Entry member(App& a, R (App::*m)(P...) const) {
  return entry<decltype(m), R, P...>(a, m);
}

}  // namespace

// A non-object is refused. For each text key, a missing or null value keeps the default, any other
// non-string refuses the request naming the key, and a string is copied. Unknown keys such as "x"
// are ignored.
base::Result<manager::CreateInstanceRequest> DecodeCreateRequest(const Json& j) {
  if (!j.is_object()) return base::Fail("not an object");
  manager::CreateInstanceRequest req;
  const struct {
    const char* key;
    std::string* out;
  } texts[] = {{"name", &req.Name},
               {"engine", &req.Engine},
               {"version", &req.Version},
               {"password", &req.Password}};
  for (const auto& t : texts) {
    auto it = j.find(t.key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Fail(fmt::format("\"{}\" must be a string", t.key));
    *t.out = it->get<std::string>();
  }
  if (auto it = j.find("exact_name"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail("\"exact_name\" must be a boolean");
    req.ExactName = it->get<bool>();
  }
  // The port uses the same 32-bit integer check as call arguments, so {"port": "80"} is refused
  // while 0 is accepted.
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    if (!argMatches(Arg::kInt, *it)) return base::Fail("\"port\" must be an integer");
    req.Port = it->get<int>();
  }
  return req;
}

// An existing name is replaced, so binding the same name twice keeps the last entry.
void Bindings::add(const std::string& name, Entry entry) { table_[name] = std::move(entry); }

// table_ is a std::map, so names come out in ascending order.
std::vector<std::string> Bindings::Methods() const {
  std::vector<std::string> names;
  for (const auto& [name, entry] : table_) names.push_back(name);
  return names;
}

// Checks run in a fixed order: unknown name, not an array, wrong count, then each argument from
// the first. The first failure is returned and the handler never runs. For example, NextFreePort
// with [6379] answers "expects 2 arguments, got 1", with the plural chosen from the expected
// count.
CallResult Bindings::Call(const std::string& method, const Json& args) const {
  const auto it = table_.find(method);
  if (it == table_.end())
    return {CallResult::Kind::kUnknownMethod, nullptr, "unknown method " + method};
  const Entry& e = it->second;
  if (!args.is_array()) {
    return {CallResult::Kind::kBadArguments, nullptr, method + ": arguments must be a JSON array"};
  }
  if (args.size() != e.args.size()) {
    return {CallResult::Kind::kBadArguments, nullptr,
            fmt::format("{}: expects {} argument{}, got {}", method, e.args.size(),
                        e.args.size() == 1 ? "" : "s", args.size())};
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
  // Each page method is the App member of the same name.
#define KELVARION_BIND(name) add(#name, member(a, &App::name))
  KELVARION_BIND(AvailableVersions);
  KELVARION_BIND(CheckForUpdates);
  KELVARION_BIND(CheckPort);
  KELVARION_BIND(CheckPortForInstance);
  KELVARION_BIND(CheckUpgrade);
  KELVARION_BIND(CloneInstance);
  KELVARION_BIND(ConfirmAndQuit);
  KELVARION_BIND(ConnectionDetails);
  KELVARION_BIND(CreateInstance);
  KELVARION_BIND(DeleteInstance);
  KELVARION_BIND(DeleteSnapshot);
  KELVARION_BIND(DownloadEngine);
  KELVARION_BIND(DownloadUpdate);
  KELVARION_BIND(EngineAvailability);
  KELVARION_BIND(EngineBinFolder);
  KELVARION_BIND(ExportSnapshot);
  KELVARION_BIND(GetAppVersion);
  KELVARION_BIND(GetInstance);
  KELVARION_BIND(GetLaunchOnLogin);
  KELVARION_BIND(GetLogLimitMiB);
  KELVARION_BIND(GetLogs);
  KELVARION_BIND(GetManifestOverride);
  KELVARION_BIND(GetManifestURL);
  KELVARION_BIND(GetOpenInMenuBar);
  KELVARION_BIND(GetTrayAvailable);
  KELVARION_BIND(GetUpdateProgress);
  KELVARION_BIND(ImportSnapshot);
  KELVARION_BIND(InstallUpdate);
  KELVARION_BIND(IsQuitting);
  KELVARION_BIND(ListInstances);
  KELVARION_BIND(ListSnapshots);
  KELVARION_BIND(MarkQuitting);
  KELVARION_BIND(NextFreePort);
  KELVARION_BIND(NotifyMinimizedToTray);
  KELVARION_BIND(OpenDataDir);
  KELVARION_BIND(OpenTerminal);
  KELVARION_BIND(OpenURL);
  KELVARION_BIND(Quit);
  KELVARION_BIND(RefreshEngines);
  KELVARION_BIND(RestoreSnapshot);
  KELVARION_BIND(RetryDownload);
  KELVARION_BIND(SaveSnapshot);
  KELVARION_BIND(SetLaunchOnLogin);
  KELVARION_BIND(SetLogLimitMiB);
  KELVARION_BIND(SetManifestURL);
  KELVARION_BIND(SetInstancePassword);
  KELVARION_BIND(SetOpenInMenuBar);
  KELVARION_BIND(StartAll);
  KELVARION_BIND(StartInstance);
  KELVARION_BIND(StopAll);
  KELVARION_BIND(StopInstance);
  KELVARION_BIND(SuggestName);
  KELVARION_BIND(SuggestPort);
  KELVARION_BIND(UpdateInstance);
  KELVARION_BIND(UpgradeInstance);
  KELVARION_BIND(UpgradeVersions);
  // An instance's own settings, its logs kept small, and PostgreSQL's extensions.
  KELVARION_BIND(ClearLogs);
  KELVARION_BIND(GetSettings);
  KELVARION_BIND(ListExtensions);
  KELVARION_BIND(OpenSettingsFile);
  KELVARION_BIND(RestartInstance);
  KELVARION_BIND(SetExtension);
  KELVARION_BIND(SetSettings);
#undef KELVARION_BIND
}

}  // namespace kelvarion::app
