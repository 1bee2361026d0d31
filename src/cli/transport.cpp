#include "cli/transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/log.h"
#include "ipc/lock.h"
#include "ipc/wire.h"
#include "logkeeper/keeper.h"
#include "manager/manager.h"
#include "programs/programs.h"

namespace kelvarion::cli {
namespace {

using domain::Json;
using namespace std::chrono_literals;

// The manifest refresh has its own 5 s time-out; this only guards against a stuck one.
constexpr auto kManifestWait = 8s;
// Version look-ups end within 5 s each; this only guards against a stuck discovery.
constexpr auto kLookupWait = 30s;

class SocketTransport : public Transport {
 public:
  explicit SocketTransport(std::unique_ptr<ipc::SocketClient> c) : c_(std::move(c)) {}
  app::CallResult Call(const std::string& method, const Json& args) override {
    return c_->Call(method, args);
  }
  base::Status Subscribe(ipc::EventFunc fn) override { return c_->Subscribe(std::move(fn)); }
  bool InProcess() const override { return false; }

 private:
  std::unique_ptr<ipc::SocketClient> c_;
};

// The shell of a command: events go to the command's subscribers; there is no window.
class CommandShell : public app::Shell {
 public:
  void Add(ipc::EventFunc fn) {
    std::lock_guard lock(mu_);
    subs_.push_back(std::move(fn));
  }
  void Emit(const std::string& name, const Json& args) override {
    std::lock_guard lock(mu_);
    for (const auto& fn : subs_) fn(name, args);
  }
  void Quit() override {}
  void ShowWindow() override {}
  void HideWindow() override {}
  void UnminimiseWindow() override {}
  base::Result<std::string> MessageDialog(const app::DialogOptions&) override {
    return base::Fail("a dialog cannot be shown on the command line");
  }
  base::Status OpenURL(const std::string&) override {
    return base::Fail("no browser on the command line");
  }
  void SetupTray() override {}
  void SetTrayVisible(bool) override {}
  void QuitTray() override {}
  bool ShowTrayNotification(const std::string&, const std::string&) override { return false; }

 private:
  std::mutex mu_;
  std::vector<ipc::EventFunc> subs_;
};

// The engine discoveries of the manager made here, which run the engines' "--version": the
// one the manager starts with (counted from the start) and any later one.
struct Lookups {
  std::mutex mu;
  std::condition_variable cv;
  int running = 1;
  bool firstSeen = false;
};

// The manifest refresh of the manager made here: what it fetched, and when it ended.
struct Refresh {
  std::once_flag once;  // a retried refresh reports its first outcome only
  std::promise<manifest::ManifestPtr> fetched;
  std::shared_future<manifest::ManifestPtr> done = fetched.get_future().share();
  // The refresh and the look for installed engines wait until a call needs them: `ls`,
  // `stop` or `url` never start the network library or an engine's --version.
  std::once_flag opened;
  std::promise<void> open;
  std::shared_future<void> go = open.get_future().share();
  void Open() {
    std::call_once(opened, [this] { open.set_value(); });
  }
  bool IsOpen() const { return go.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

// Methods that read or change only the store and the instances' own servers.
bool needsNoEngines(const std::string& method) {
  // UpdateInstance (rename, set --port) writes the row and the instance's own config file;
  // EngineBinFolder reads the row and looks on the disk.
  for (const char* m :
       {"ListInstances", "GetInstance", "ConnectionDetails", "GetLogs", "StopInstance", "StopAll",
        "DeleteInstance", "UpdateInstance", "EngineBinFolder"}) {
    if (method == m) return true;
  }
  return false;
}

class LocalTransport : public Transport {
 public:
  LocalTransport(ipc::DataLock lock, const TransportOptions& options)
      : lock_(std::move(lock)),
        refresh_(std::make_shared<Refresh>()),
        lookups_(std::make_shared<Lookups>()) {
    app::Options o;
    o.newManager = [this, refresh = refresh_, lookups = lookups_,
                    options](std::shared_ptr<manager::EventSink> sink) {
      manager::Deps deps = manager::DefaultDeps();
      if (!options.discoverEngines) deps.discover = nullptr;
      auto fetch = std::move(deps.fetchManifest);
      if (auto discover = std::move(deps.discover)) {
        // Held back until a call needs the engines, then counted while it runs.
        deps.discover = [discover, refresh, lookups] {
          refresh->go.wait();
          {
            std::lock_guard lock(lookups->mu);
            if (lookups->firstSeen) ++lookups->running;
            lookups->firstSeen = true;
          }
          auto found = discover();
          std::lock_guard lock(lookups->mu);
          --lookups->running;
          lookups->cv.notify_all();
          return found;
        };
      } else {
        std::lock_guard lock(lookups->mu);
        lookups->running = 0;  // none will run
      }
      deps.fetchManifest = [fetch, refresh](const std::string& configuredURL) {
        refresh->go.wait();
        auto r = fetch(configuredURL);
        std::call_once(refresh->once, [&] {
          refresh->fetched.set_value(r && *r && (*r)->HasEngines() ? *r : nullptr);
        });
        return r;
      };
      auto m = manager::Manager::New(std::move(sink), std::move(deps));
      if (m) mgr_ = *m;
      return m;
    };
    app_ = app::App::NewApp(std::move(o));
    shell_ = std::make_shared<CommandShell>();
    app_->startup(shell_);
    table_ = std::make_shared<app::Bindings>(app_);
  }

  app::CallResult Call(const std::string& method, const Json& args) override {
    if (!needsNoEngines(method)) refresh_->Open();
    return table_->Call(method, args);
  }
  base::Status Subscribe(ipc::EventFunc fn) override {
    shell_->Add(std::move(fn));
    return base::Ok();
  }
  bool InProcess() const override { return true; }

  void Finish() override {
    if (mgr_) mgr_->FinishDiskWork();  // a snapshot or restore on the disk before the end
    keepLogs();
    // Without a manager, or before a call that needs engines, no look-up was started.
    if (!mgr_ || !refresh_->IsOpen()) return;
    std::unique_lock lock(lookups_->mu);
    lookups_->cv.wait_for(lock, kLookupWait, [&] { return lookups_->running == 0; });
  }

  void Release() override {
    Finish();
    // The manager stays in memory but writes nothing more: the next owner has the store.
    if (mgr_) mgr_->Close();
    lock_ = ipc::DataLock();
  }

  void AwaitManifest() override {
    refresh_->Open();
    if (!mgr_ || refresh_->done.wait_for(kManifestWait) != std::future_status::ready) return;
    const manifest::ManifestPtr fetched = refresh_->done.get();
    // The manager swaps the fetched copy in right after the fetch returns.
    for (int i = 0; fetched && mgr_->CurrentManifest() != fetched && i < 1000; ++i)
      std::this_thread::sleep_for(1ms);
  }

 private:
  // Nothing of this process trims the logs of the servers it leaves running: the keeper,
  // started while the data root is still ours, does from now on.
  void keepLogs() {
    if (!mgr_ || !lock_.held()) return;
    auto list = mgr_->ListInstances();
    if (!list || std::none_of(list->begin(), list->end(),
                              [](const domain::Instance& in) { return in.CountsAsRunning(); })) {
      return;
    }
    if (auto st = logkeeper::Start(programs::Self()); !st)
      base::LogWarn("start the log keeper: {}", st.error().message());
  }

  ipc::DataLock lock_;
  std::shared_ptr<Refresh> refresh_;
  std::shared_ptr<Lookups> lookups_;
  std::shared_ptr<manager::Manager> mgr_;
  std::shared_ptr<app::App> app_;
  std::shared_ptr<CommandShell> shell_;
  std::shared_ptr<app::Bindings> table_;
};

}  // namespace

base::Result<std::unique_ptr<Transport>> OpenTransport(const TransportOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  int announced = 0;
  auto since = start;  // when the current holder was first seen
  for (;;) {
    auto client = ipc::SocketClient::Connect(ipc::SocketPath());
    if (client) return std::make_unique<SocketTransport>(std::move(*client));
    // Something listens but refuses or does not answer: waiting would not help.
    if (!client.error().IsNotFound()) return base::Fail(client.error());

    ipc::Holder holder;
    auto lock = ipc::TryLockDataRoot("command", &holder);
    if (lock) return std::make_unique<LocalTransport>(std::move(*lock), options);
    if (holder.pid == 0 && holder.role.empty() &&
        !lock.error().message().starts_with("this data folder")) {
      return base::Fail(lock.error());
    }
    const auto now = std::chrono::steady_clock::now();
    if (holder.role == "command") {
      // Another command runs the manager for a moment; ours comes next.
      if (announced != holder.pid) {
        std::fprintf(stderr, "waiting for another kelvarion command (pid %d) to finish\n",
                     holder.pid);
        announced = holder.pid;
        since = now;
      } else if (now - since > kCommandWait) {
        return base::Fail(fmt::format(
            "another kelvarion command (pid {0}) has held this data folder for over {1} s; try "
            "again once it has ended, or end it (\"kill {0}\"). With \"kelvarion serve\" "
            "running, commands do not wait for each other",
            holder.pid, kCommandWait.count()));
      }
    } else if (holder.role == ipc::kLogsRole && now - start <= kCommandWait) {
      // The log keeper holds it for one trim at a time, which the lock waited for already.
    } else if (now - start > kOwnerAnswerWait) {
      return base::Fail(fmt::format(
          "Kelvarion (pid {0}) holds this data folder but does not answer on its socket; end it "
          "(\"kill {0}\") and try again",
          holder.pid));
    }
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace kelvarion::cli
