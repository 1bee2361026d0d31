#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "desktop/desktop.h"
#include "domain/catalogue.h"
#include "engines/user_config.h"
#include "manager/log_rotation.h"
#include "manager/manager.h"
#include "paths/paths.h"
#include "process/process.h"

namespace kelvarion::manager {

using base::Fail;
namespace fs = std::filesystem;

namespace {

constexpr const char* kNoLogs = "No logs recorded yet.";

// The ".log" files of the folder (names compared in lower case), in name order, each after
// its older file.
std::vector<std::string> logFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    const std::string name = it->path().filename().string();
    if (base::ToLower(name).ends_with(".log")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  // A log's older content (kept when it was trimmed) goes in front of it, so that the tail
  // reads on across a trim.
  std::vector<std::string> withOlder;
  for (const std::string& name : names) {
    const std::string older = OlderLog(name);
    if (fs::is_regular_file(fs::path(dir) / older, ec)) withOlder.push_back(older);
    withOlder.push_back(name);
  }
  return withOlder;
}

// Collects, back to front, the tail of the log files taken as one text in which every
// non-empty file ends with a line feed. Stops as soon as `stopAfter` line feeds have been
// seen (0: never), keeping only what follows the last of them. Reads each file from its
// end, so the cost follows the size of the tail, not of the files.
class TailCollector {
 public:
  explicit TailCollector(size_t stopAfter) : stopAfter_(stopAfter) {}

  // Adds the file in front of what was collected; false once the tail is complete.
  bool AddInFront(const std::string& path) {
    const base::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!f.valid() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
      return true;
    off_t end = st.st_size;
    char last = 0;
    if (::pread(f.get(), &last, 1, end - 1) != 1) return true;
    const size_t seenBefore = seen_;
    std::vector<std::string> fileChunks;  // back to front
    if (last != '\n' && !take(fileChunks, "\n")) return finish(fileChunks);
    std::string buf;
    while (end > 0) {
      const off_t size = std::min<off_t>(end, 64 * 1024);
      buf.resize(static_cast<size_t>(size));
      if (::pread(f.get(), buf.data(), buf.size(), end - size) != size) {
        seen_ = seenBefore;  // an unreadable file is skipped whole
        return true;
      }
      end -= size;
      if (!take(fileChunks, buf)) return finish(fileChunks);
    }
    return finish(fileChunks);
  }

  [[nodiscard]] bool empty() const { return chunks_.empty(); }
  [[nodiscard]] std::string Text() const {
    std::string out;
    for (auto it = chunks_.rbegin(); it != chunks_.rend(); ++it) out += *it;
    return out;
  }

 private:
  // Takes a chunk (in front of the collected text); false when the tail is complete.
  bool take(std::vector<std::string>& into, std::string_view chunk) {
    for (size_t i = chunk.size(); i > 0; --i) {
      if (chunk[i - 1] != '\n') continue;
      if (stopAfter_ != 0 && ++seen_ == stopAfter_) {
        into.emplace_back(chunk.substr(i));
        complete_ = true;
        return false;
      }
    }
    into.emplace_back(chunk);
    return true;
  }

  bool finish(std::vector<std::string>& fileChunks) {
    for (auto& c : fileChunks) chunks_.push_back(std::move(c));
    return !complete_;
  }

  size_t stopAfter_;
  size_t seen_ = 0;
  bool complete_ = false;
  std::vector<std::string> chunks_;  // back to front
};

// This process's environment with PATH starting at `binDir`, one more entry, and the
// instance's password in its engine's client variable, so that the shell connects with no
// extra step and no password on a command line.
std::vector<std::string> terminalEnv(const std::string& binDir, const domain::Instance& in) {
  std::vector<std::string> env;
  std::string oldPath;
  for (const std::string& entry : process::Environ()) {
    if (entry.starts_with("PATH=")) {
      oldPath = entry.substr(5);
    } else if (!entry.starts_with("KELVARION_ENGINE_BIN=")) {
      env.push_back(entry);
    }
  }
  env.push_back("PATH=" + binDir + (oldPath.empty() ? "" : ":" + oldPath));
  env.push_back("KELVARION_ENGINE_BIN=" + binDir);
  if (const domain::EngineFacts* e = domain::FindEngine(in.Engine); e && !in.Password.empty())
    env.push_back(std::string(e->PasswordVariable) + "=" + in.Password);
  return env;
}

// The shell script the terminal runs: the folder comes only from the environment, so no
// folder name can change what the script does.
constexpr const char* kTerminalScript =
    "printf '\\033[36mexport PATH=\"%s:$PATH\"\\033[0m\\n' \"$KELVARION_ENGINE_BIN\"; "
    "exec \"${SHELL:-/bin/sh}\"";

}  // namespace

base::Result<std::string> Manager::GetLogs(const std::string& id, int lines) {
  auto in = store_->GetInstance(id);
  if (!in) return Fail(in.error());
  return LogTail(in->LogDir, lines);
}

std::string LogTail(const std::string& logDir, int lines) {
  // Keeping the last n pieces of the text split at line feeds (the last piece being the
  // empty one after the final line feed) means keeping what follows the n-th line feed
  // from the end.
  TailCollector tail(lines > 0 ? static_cast<size_t>(lines) : 0);
  const std::vector<std::string> names = logFiles(logDir);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!tail.AddInFront(paths::Join({logDir, *it}))) break;
  }
  if (tail.empty()) return std::string(kNoLogs);
  // Engines write their logs in whatever encoding they like; the page gets UTF-8.
  return base::ValidUTF8(tail.Text());
}

base::Status Manager::ClearLogs(const std::string& id) {
  auto in = store_->GetInstance(id);
  if (!in) return Fail(in.error());
  return manager::ClearLogs(in->LogDir);
}

namespace {

int storedLogLimitMiB(store::Store& store) {
  // What the store holds was checked when it was set; anything else there means the default.
  auto mib = ParseLogLimitMiB(store.GetSetting(store::kSettingLogLimitMiB, ""));
  return mib ? *mib : static_cast<int>(kDefaultLogLimitBytes / (1024 * 1024));
}

}  // namespace

int64_t StoredLogLimitBytes(store::Store& store) {
  return static_cast<int64_t>(storedLogLimitMiB(store)) * 1024 * 1024;
}

int TrimRunningLogs(store::Store& store) {
  auto list = store.ListInstances();
  if (!list) return 0;
  const int64_t limit = StoredLogLimitBytes(store);
  int alive = 0;
  for (const domain::Instance& in : *list) {
    if (!in.CountsAsRunning()) continue;
    if (auto st = TrimLogs(in.LogDir, limit); !st)
      base::LogWarn("trim the logs of {}: {}", in.Name, st.error().message());
    if (in.PID > 0 && process::Alive(in.PID)) ++alive;
  }
  return alive;
}

int Manager::LogLimitMiB() { return storedLogLimitMiB(*store_); }

int64_t Manager::LogLimitBytes() { return StoredLogLimitBytes(*store_); }

base::Status Manager::SetLogLimitMiB(int mib) {
  auto checked = ParseLogLimitMiB(std::to_string(mib));
  if (!checked) return Fail(checked.error());
  if (auto st = store_->SetSetting(store::kSettingLogLimitMiB, std::to_string(mib)); !st) return st;
  // A smaller limit holds from now, not from the keeper's next round.
  (void)TrimRunningLogs(*store_);
  return base::Ok();
}

void Manager::startLogKeeper() {
  // At once as well: a command-line run ends long before the first round (the log keeper,
  // logkeeper/keeper.h, trims after it).
  (void)TrimRunningLogs(*store_);
  if (deps_.logCheck.count() <= 0) return;
  std::weak_ptr<Manager> weak = weak_from_this();
  std::shared_ptr<base::Pause> pause = logKeeper_;
  std::thread([weak, pause, every = deps_.logCheck] {
    while (!pause->Wait(every)) {
      auto self = weak.lock();
      if (!self) return;
      (void)TrimRunningLogs(*self->store_);
    }
  }).detach();
}

base::Status Manager::OpenDataDir(const std::string& id) {
  auto in = store_->GetInstance(id);
  if (!in) return Fail(in.error());
  std::string folder = in->DataDir;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec)) || ec)
    folder = fs::path(folder).parent_path().string();
  auto opener = desktop::FindOpener();
  if (!opener) return Fail("open folder: xdg-open not found");
  return deps_.startDetached({*opener, folder}, {});
}

base::Result<std::string> Manager::EngineBinFolder(const std::string& id) {
  auto in = store_->GetInstance(id);
  if (!in) return Fail(base::Wrap(in.error(), "instance not found"));
  const engines::engineRunner* runner = adapter(in->Engine);
  if (runner == nullptr) return Fail(fmt::format("engine adapter {} not supported", in->Engine));
  auto bin = supply_->BinFolder(in->Engine, in->Version);
  if (!bin) {
    return Fail(
        fmt::format("binaries not found for {} v{} (please download or start the instance first)",
                    in->Name, in->Version));
  }
  return *bin;
}

base::Status Manager::OpenTerminal(const std::string& id) {
  auto bin = EngineBinFolder(id);
  if (!bin) return Fail(bin.error());
  auto in = store_->GetInstance(id);
  if (!in) return Fail(base::Wrap(in.error(), "instance not found"));
  const std::string title = "Kelvarion - " + in->Name;
  const std::vector<std::string> env = terminalEnv(*bin, *in);
  const std::vector<std::string> script = {"/bin/sh", "-c", kTerminalScript};
  base::Status last = Fail("no terminal emulator found; set TERMINAL to one");
  for (const std::string& candidate : desktop::TerminalCandidates()) {
    auto terminal = process::LookPath(candidate);
    if (!terminal) continue;
    last = deps_.startDetached(desktop::TerminalArgv(*terminal, title, script), env);
    if (last) return last;
  }
  return last;
}

void Manager::noteInInstanceLog(const domain::Instance& in, std::string_view text) {
  engines::NoteInInstanceLog(in, text);
}

}  // namespace kelvarion::manager
