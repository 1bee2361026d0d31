// An instance's own settings: the user's file of its engine (engines/user_config.h) read
// and changed, the engine's own check before a change is kept, and the start that puts the
// previous file back when the changed one keeps the server from starting.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"
#include "desktop/desktop.h"
#include "engines/support.h"
#include "manager/manager.h"

namespace kelvarion::manager {

using base::Fail;
namespace fs = std::filesystem;

namespace {

// Where the file the server last started with is kept while a change waits for its start.
std::string previousOf(const engines::UserLayer& layer) { return layer.Path + ".previous"; }

// Each key once, with its last value, in the order of those last lines.
domain::Json settingsJson(const std::vector<engines::Setting>& settings,
                          engines::ConfigSyntax syntax) {
  std::vector<engines::Setting> last;
  for (const engines::Setting& s : settings) {
    const std::string key = engines::NormalKey(s.Key, syntax);
    std::erase_if(
        last, [&](const engines::Setting& l) { return engines::NormalKey(l.Key, syntax) == key; });
    last.push_back(s);
  }
  domain::Json out = domain::Json::array();
  for (const engines::Setting& s : last) out.push_back({{"key", s.Key}, {"value", s.Value}});
  return out;
}

// A value from outside as the engines' files take it: text as it is, a number as written.
base::Result<std::optional<std::string>> changeValue(const std::string& key,
                                                     const domain::Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  if (v.is_number_integer() || v.is_number_float()) return std::optional<std::string>(v.dump());
  return Fail(fmt::format("the value of {} must be text, a number or null", key));
}

bool looksLikeFailure(const std::string& line) {
  const std::string l = base::ToLower(line);
  for (const char* word : {"fatal", "error", "unknown", "invalid", "bad directive"}) {
    if (l.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

base::Result<std::vector<engines::SettingChange>> ParseSettingChanges(
    const domain::Json& changes, const std::vector<std::string>& managed,
    engines::ConfigSyntax syntax) {
  if (!changes.is_object()) return Fail("settings must be an object of keys and values");
  std::vector<engines::SettingChange> out;
  for (const auto& [key, v] : changes.items()) {
    auto value = changeValue(key, v);
    if (!value) return Fail(value.error());
    if (auto st = engines::CheckSetting(key, value->value_or("")); !st) return Fail(st.error());
    const std::string normal = engines::NormalKey(key, syntax);
    if (std::find(managed.begin(), managed.end(), normal) != managed.end())
      return Fail(fmt::format("{} is set by Kelvarion and cannot be changed", key));
    out.push_back({key, *value});
  }
  return out;
}

base::Result<domain::Json> Manager::GetSettings(const std::string& id) {
  auto in = store_->GetInstance(id);
  if (!in) return Fail(in.error());
  const engines::engineRunner* runner = adapter(in->Engine);
  std::optional<engines::UserLayer> layer = runner ? runner->Layer(*in) : std::nullopt;
  if (!layer) return Fail(fmt::format("{} instances have no settings of their own", in->Engine));
  // An instance made before the user's file existed gets it now, as its next start would.
  if (engines::IsMissing(layer->Path)) (void)runner->WriteConfig(*in);
  auto text = base::ReadFile(layer->Path);
  if (!text) return Fail(base::Wrap(text.error(), "read " + layer->Path));
  const std::vector<engines::Setting> settings = engines::ParseSettings(*text, layer->Syntax);
  domain::Json out = {
      {"file", layer->Path},
      {"settings", settingsJson(settings, layer->Syntax)},
      {"ignored", engines::ManagedKeysSet(settings, layer->Managed, layer->Syntax)},
      {"managed", layer->Managed},
      {"common", layer->Common},
      {"restart_needed", pendingRestart(id)},
  };
  return out;
}

base::Status Manager::OpenSettingsFile(const std::string& id) {
  auto settings = GetSettings(id);  // makes the file of an instance from before there was one
  if (!settings) return Fail(settings.error());
  auto opener = desktop::FindOpener();
  if (!opener) return Fail("open file: xdg-open not found");
  return deps_.startDetached({*opener, settings->at("file").get<std::string>()}, {});
}

base::Result<domain::Json> Manager::SetSettings(const std::string& id,
                                                const domain::Json& changes) {
  {
    InstanceHold hold = holdInstance(id);
    if (auto st = setSettingsLocked(id, changes); !st) return Fail(st.error());
  }
  return GetSettings(id);
}

base::Status Manager::setSettingsLocked(const std::string& id, const domain::Json& json) {
  auto in = store_->GetInstance(id);
  if (!in) return Fail(in.error());
  const engines::engineRunner* runner = adapter(in->Engine);
  std::optional<engines::UserLayer> layer = runner ? runner->Layer(*in) : std::nullopt;
  if (!layer) return Fail(fmt::format("{} instances have no settings of their own", in->Engine));
  auto changes = ParseSettingChanges(json, layer->Managed, layer->Syntax);
  if (!changes) return Fail(changes.error());
  if (changes->empty()) return base::Ok();
  if (engines::IsMissing(layer->Path)) {
    if (auto st = runner->WriteConfig(*in); !st) return st;
  }
  auto before = base::ReadFile(layer->Path);
  if (!before) return Fail(base::Wrap(before.error(), "read " + layer->Path));
  std::string after = *before;
  for (const engines::SettingChange& c : *changes)
    after = engines::WithSetting(after, c.Key, c.Value, layer->Syntax);

  const int pid = in->CountsAsRunning() ? runner->ServerPID(*in) : 0;
  // The file the server last started with stays beside the new one (startLocked keeps it
  // at every start); one made before that copy existed is kept here.
  const std::string previous = previousOf(*layer);
  const bool keptBefore = engines::Exists(previous);
  if (!keptBefore) {
    if (auto st = engines::WriteTextFile(previous, *before); !st) return st;
  }
  const auto putBack = [&] {
    (void)engines::WriteTextFile(layer->Path, *before);
    if (!keptBefore) (void)::unlink(previous.c_str());
  };
  if (auto st = engines::WriteTextFile(layer->Path, after); !st) {
    putBack();
    return st;
  }
  if (auto st = runner->CheckSettings(*in, *changes, pid); !st) {
    putBack();
    return st;
  }
  if (pid <= 0) return base::Ok();
  auto pending = runner->ApplySettings(*in, *changes, pid);
  if (!pending) return Fail(pending.error());
  base::MutexLock lock(mu_);
  auto& keys = pendingRestart_[id];
  for (const std::string& k : *pending) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }
  return base::Ok();
}

std::vector<std::string> Manager::pendingRestart(const std::string& id) {
  base::MutexLock lock(mu_);
  auto it = pendingRestart_.find(id);
  return it == pendingRestart_.end() ? std::vector<std::string>{} : it->second;
}

base::Status Manager::RestartInstance(const std::string& id) {
  base::Status st = [&]() -> base::Status {
    InstanceHold hold = holdInstance(id);
    if (auto stopped = stopLocked(id); !stopped) return stopped;
    return startLocked(id);
  }();
  (void)store_->SetLastError(id, st ? "" : st.error().message());
  return st;
}

std::map<std::string, int64_t> Manager::logSizes(const std::string& logDir) {
  std::map<std::string, int64_t> sizes;
  std::error_code ec;
  for (fs::directory_iterator it(logDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".log") && name != "kelvarion.log")
      sizes[name] = static_cast<int64_t>(it->file_size(ec));
  }
  return sizes;
}

std::string Manager::engineLineSince(const std::string& logDir,
                                     const std::map<std::string, int64_t>& before) {
  for (const auto& [name, size] : logSizes(logDir)) {
    const auto was = before.find(name);
    const int64_t from = was == before.end() || was->second > size ? 0 : was->second;
    const base::Fd f(::open((fs::path(logDir) / name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!f.valid()) continue;
    std::string text(static_cast<size_t>(std::min<int64_t>(size - from, 256 * 1024)), '\0');
    const ssize_t n = ::pread(f.get(), text.data(), text.size(), from);
    if (n <= 0) continue;
    text.resize(static_cast<size_t>(n));
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
      const size_t nl = std::min(text.find('\n', at), text.size());
      if (std::string l = base::TrimSpace(text.substr(at, nl - at)); !l.empty())
        lines.push_back(std::move(l));
      at = nl + 1;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!looksLikeFailure(lines[i])) continue;
      // A banner ("*** FATAL CONFIG FILE ERROR ***") has the reason on the lines after it.
      std::string out = lines[i];
      if (lines[i].starts_with("***")) {
        for (size_t j = i + 1; j < lines.size() && j <= i + 3; ++j) out += "\n" + lines[j];
      }
      return out;
    }
  }
  return "";
}

base::Status Manager::startLocked(const std::string& id) {
  auto in = store_->GetInstance(id);
  const engines::engineRunner* runner = in ? adapter(in->Engine) : nullptr;
  std::optional<engines::UserLayer> layer = runner ? runner->Layer(*in) : std::nullopt;
  const std::string previous = layer ? previousOf(*layer) : "";
  // The file the server last started with is kept beside the user's file: a start with a
  // file changed since, by any route (a page method, an editor, the engine's own rewrite),
  // is a trial that puts it back should the change keep the server from starting.
  const auto keepAsStarted = [&] {
    if (!layer) return;
    if (auto now = base::ReadFile(layer->Path)) (void)engines::WriteTextFile(previous, *now);
  };
  const bool trial =
      layer && engines::Exists(previous) &&
      base::ReadFile(previous).value_or("") != base::ReadFile(layer->Path).value_or("");
  const std::map<std::string, int64_t> marks = trial ? logSizes(in->LogDir) : decltype(marks){};
  base::Status st = startOnce(id);
  if (st) {
    keepAsStarted();
    base::MutexLock lock(mu_);
    pendingRestart_.erase(id);
    return st;
  }
  if (!trial || quitToken_.Cancelled()) return st;
  // The changed settings keep the server from starting: the file it last started with goes
  // back, and the instance starts as it did before. A start that failed before the server
  // said anything (a port taken, a download) says nothing about the settings.
  const std::string line = engineLineSince(in->LogDir, marks);
  if (line.empty()) return st;
  if (::rename(previous.c_str(), layer->Path.c_str()) != 0) return st;
  noteInInstanceLog(*in,
                    "the changed settings kept the server from starting; the previous "
                    "settings were put back");
  std::string message = "the changed settings keep the server from starting: " + line +
                        "\nthe previous settings were put back";
  if (auto again = startOnce(id); !again) {
    message += "; starting with them failed too: " + again.error().message();
  } else {
    keepAsStarted();
  }
  return Fail(message);
}

}  // namespace kelvarion::manager
