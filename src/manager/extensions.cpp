// The extensions of an instance's engine (PostgreSQL): the list, enabling and disabling one
// in a database, and the library an extension must have loaded at start added to the
// instance's settings, and taken out again when the extension is disabled.
#include <algorithm>

#include "base/strings.h"
#include "engines/support.h"
#include "manager/manager.h"
#include "manager/name_list.h"

namespace kelvarion::manager {

using base::Fail;

namespace {

// The running instance's record and adapter, or why there are none.
base::Status needsRunning(const domain::Instance& in) {
  if (in.Status != domain::kStatusRunning) return Fail(fmt::format("start {} first", in.Name));
  return base::Ok();
}

constexpr const char* kPreload = "shared_preload_libraries";

// The items of `list`, a comma-separated setting.
std::vector<std::string> listItems(const std::string& list) {
  std::vector<std::string> items;
  for (size_t at = 0; at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    if (std::string i = base::TrimSpace(list.substr(at, comma - at)); !i.empty())
      items.push_back(std::move(i));
    at = comma + 1;
  }
  return items;
}

// The libraries that enabling an extension added to the preload setting: disabling one
// takes out only those, never a library the user put there.
std::string preloadAddedFile(const domain::Instance& in) {
  return engines::PathIn(in.ConfigDir, "preload-added");
}

// The preload setting of the user's file as GetSettings gives it ("" when not set).
std::string preloadSetting(const domain::Json& settings) {
  std::string current;
  for (const auto& s : settings.at("settings")) {
    if (base::ToLower(s.at("key").get<std::string>()) == kPreload) current = s.at("value");
  }
  return current;
}

// Whether the server's refusal of CREATE EXTENSION says that the extension's library must
// be loaded at start: in so many words, or by a setting of the library's own (a dotted name,
// "cron.database_name") that is unknown because the library was not loaded.
bool needsPreload(const std::string& refusal) {
  if (refusal.find("shared_preload_libraries") != std::string::npos) return true;
  const std::string unknown = "unrecognized configuration parameter \"";
  const size_t at = refusal.find(unknown);
  if (at == std::string::npos) return false;
  const size_t end = refusal.find('"', at + unknown.size());
  return end != std::string::npos &&
         refusal.substr(at + unknown.size(), end - at - unknown.size()).find('.') !=
             std::string::npos;
}

}  // namespace

base::Result<domain::Json> Manager::ListExtensions(const std::string& id,
                                                   const std::string& database) {
  auto in = store_->GetInstance(id);
  if (!in) return Fail(in.error());
  const engines::engineRunner* runner = adapter(in->Engine);
  if (runner == nullptr) return Fail("unknown engine: " + in->Engine);
  if (auto st = needsRunning(*in); !st) return Fail(st.error());
  auto list = runner->Extensions(*in, database);
  if (!list) return Fail(list.error());
  domain::Json out = domain::Json::array();
  for (const engines::Extension& e : *list) {
    out.push_back({{"name", e.Name},
                   {"default_version", e.DefaultVersion},
                   {"installed_version", e.InstalledVersion},
                   {"comment", e.Comment}});
  }
  return out;
}

base::Result<domain::Json> Manager::SetExtension(const std::string& id, const std::string& database,
                                                 const std::string& name, bool enable,
                                                 bool restart) {
  auto in = store_->GetInstance(id);
  if (!in) return Fail(in.error());
  const engines::engineRunner* runner = adapter(in->Engine);
  if (runner == nullptr) return Fail("unknown engine: " + in->Engine);
  if (auto st = needsRunning(*in); !st) return Fail(st.error());
  // Only what the server offers: the name is checked against its own list first.
  auto offered = runner->Extensions(*in, database);
  if (!offered) return Fail(offered.error());
  if (std::none_of(offered->begin(), offered->end(),
                   [&](const engines::Extension& e) { return e.Name == name; })) {
    return Fail(fmt::format("{} offers no extension {}", in->Name, name));
  }
  auto done = runner->SetExtension(*in, database, name, enable);
  if (done && !enable) return dropPreload(*in, name, restart);
  if (done) return domain::Json{{"restart_needed", domain::Json::array()}};
  if (!enable || !needsPreload(done.error().message())) return Fail(done.error());
  // The extension's library must be loaded when the server starts.
  auto settings = GetSettings(id);
  if (!settings) return Fail(settings.error());
  std::vector<std::string> items = listItems(preloadSetting(*settings));
  if (std::find(items.begin(), items.end(), name) == items.end()) {
    items.push_back(name);
    if (auto set = SetSettings(id, {{kPreload, base::Join(items, ",")}}); !set)
      return Fail(set.error());
    std::vector<std::string> added = ReadNameList(preloadAddedFile(*in));
    if (std::find(added.begin(), added.end(), name) == added.end()) added.push_back(name);
    if (auto st = WriteNameList(preloadAddedFile(*in), added); !st) return Fail(st.error());
  }
  if (!restart) return domain::Json{{"restart_needed", {kPreload}}};
  if (auto st = RestartInstance(id); !st) return Fail(st.error());
  in = store_->GetInstance(id);
  if (!in) return Fail(in.error());
  if (auto again = runner->SetExtension(*in, database, name, true); !again)
    return Fail(again.error());
  return domain::Json{{"restart_needed", domain::Json::array()}};
}

base::Result<domain::Json> Manager::dropPreload(const domain::Instance& in, const std::string& name,
                                                bool restart) {
  const domain::Json none = {{"restart_needed", domain::Json::array()}};
  std::vector<std::string> added = ReadNameList(preloadAddedFile(in));
  if (std::erase(added, name) == 0) return none;
  auto settings = GetSettings(in.ID);
  if (!settings) return Fail(settings.error());
  std::vector<std::string> items = listItems(preloadSetting(*settings));
  // Taken out by hand meanwhile: nothing left to do but forget it.
  if (std::erase(items, name) == 0) {
    if (auto st = WriteNameList(preloadAddedFile(in), added); !st) return Fail(st.error());
    return none;
  }
  auto set = SetSettings(in.ID, {{kPreload, base::Join(items, ",")}});
  if (!set) return Fail(set.error());
  if (auto st = WriteNameList(preloadAddedFile(in), added); !st) return Fail(st.error());
  if (!restart) return domain::Json{{"restart_needed", set->at("restart_needed")}};
  if (auto st = RestartInstance(in.ID); !st) return Fail(st.error());
  return none;
}

}  // namespace kelvarion::manager
