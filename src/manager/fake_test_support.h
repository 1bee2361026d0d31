// Fakes for the manager's tests: an engine adapter whose every answer can be set, and an
// event sink that records what it receives. Everything else (store, folders, ports) is real;
// so is the lookup of an engine version's server, which finds the builds the fixture lays
// out in the engines folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "domain/catalogue.h"
#include "engines/engine.h"
#include "engines/installations.h"
#include "manager/manager.h"
#include "manifest/manifest.h"
#include "paths/paths.h"
#include "process/process.h"
#include "support/test_support.h"

namespace kelvarion::manager::testing {

// Something else listening on 127.0.0.1 for as long as it lives: at `port`, or at one the
// kernel picks when it is 0. port() is 0 when the port could not be had.
class PortHeld {
 public:
  explicit PortHeld(int port = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // As the engines bind: a port whose old connections linger in TIME_WAIT can be had.
    const int on = 1;
    socklen_t len = sizeof addr;
    if (fd_.valid() && ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_.get(), 1) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  base::Fd fd_;
  int port_ = 0;
};

// The contract's operations are const (real adapters keep no state); the fake's knobs
// and counters are mutable so it can count calls and change its answers.
class FakeAdapter : public engines::engineRunner {
 public:
  explicit FakeAdapter(std::string type) : type_(std::move(type)) {}

  mutable std::atomic<bool> running{false};
  mutable std::atomic<bool> startMakesRunning{true};
  mutable std::atomic<bool> stopFails{false};
  mutable std::atomic<bool> stopStopsServer{true};
  mutable std::atomic<bool> initializeFails{false};
  mutable std::atomic<bool> startFails{false};
  mutable std::atomic<int> failNextStarts{0};  // so many starts fail, then they work
  mutable std::atomic<int> pid{4242};
  mutable std::atomic<int> starts{0};
  mutable std::atomic<int> stops{0};
  mutable std::atomic<int> initializes{0};
  mutable std::atomic<int> configsWritten{0};
  mutable std::atomic<int> stopDelayMs{0};
  mutable std::atomic<int> initializeDelayMs{0};
  // When set, Stop ends the process `pid` names (SIGTERM) and waits for it to go.
  mutable std::atomic<bool> stopEndsProcess{false};
  // When > 0, each Stop waits (up to 5 s) until this many stops are in progress at once.
  mutable std::atomic<int> stopBarrier{0};
  mutable std::atomic<int> stopsInProgress{0};
  mutable std::atomic<int> maxStopsInProgress{0};

  domain::ConnectionDetails ConnectionDetails(const domain::Instance& in) const override {
    return {"127.0.0.1", in.Port, "user", "", "db", "fake://127.0.0.1:" + std::to_string(in.Port)};
  }
  base::Status Initialize(const domain::Instance&) const override {
    ++initializes;
    std::this_thread::sleep_for(std::chrono::milliseconds(initializeDelayMs));
    if (initializeFails) return base::Fail("initdb failed: exit status 1\nboom");
    return base::Ok();
  }
  // A server that runs but does not answer yet (a dataset loading).
  mutable std::atomic<bool> loading{false};
  bool IsRunning(const domain::Instance&) const override { return running && !loading; }
  base::Result<engines::ProcessHandle> Start(const domain::Instance& in) const override {
    ++starts;
    if (startFails || failNextStarts.fetch_sub(1) > 0) return base::Fail("fork/exec: no such file");
    // Slow enough that a second start of the same instance would overlap this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (startMakesRunning) running = true;
    {
      std::lock_guard lock(ownersMu_);
      owners_.insert(in.ID);
    }
    return engines::ProcessHandle{pid};
  }
  base::Status Stop(const domain::Instance& in) const override {
    const FakeAdapter& self = *this;
    ++self.stops;
    const int now = ++self.stopsInProgress;
    for (int seen = self.maxStopsInProgress;
         now > seen && !self.maxStopsInProgress.compare_exchange_weak(seen, now);) {
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (stopBarrier > 0 && self.stopsInProgress < stopBarrier &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(stopDelayMs));
    // Stay "in progress" until every worker has been seen, so the high-water mark holds.
    while (stopBarrier > 0 && self.maxStopsInProgress < stopBarrier &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    --self.stopsInProgress;
    if (stopEndsProcess) {
      ::kill(pid, SIGTERM);
      while (process::Alive(pid) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (stopFails) return base::Fail("shutdown tool failed: exit status 1");
    if (stopStopsServer) {
      self.running = false;
      std::lock_guard lock(ownersMu_);
      owners_.erase(in.ID);
    }
    return base::Ok();
  }
  // The server that answers is this instance's own unless `foreign` says it is another
  // program's. Once instances were started through this fake, only those own one.
  mutable std::atomic<bool> foreign{false};
  int ServerPID(const domain::Instance& in) const override {
    std::lock_guard lock(ownersMu_);
    const bool owner = owners_.empty() || owners_.contains(in.ID);
    return running && !foreign && owner ? pid.load() : 0;
  }
  base::Status WriteConfig(const domain::Instance&) const override {
    ++configsWritten;
    return base::Ok();
  }

 private:
  std::string type_;
  mutable std::mutex ownersMu_;
  mutable std::set<std::string> owners_;
};

struct Event {
  std::string name;
  domain::Json args;
};

class RecordingSink : public EventSink {
 public:
  void Emit(const std::string& name, const domain::Json& args) override {
    std::lock_guard lock(mu_);
    events_.push_back({name, args});
    cv_.notify_all();
  }

  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Event names with their first argument's text or the "phase" of a progress report.
  std::vector<std::string> Summary() {
    std::vector<std::string> out;
    for (const Event& e : Events()) {
      std::string s = e.name;
      if (e.name == "instance:status") s += " " + e.args[1].get<std::string>();
      if (e.name == "download:progress") s += " " + e.args[0]["phase"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }
  // Waits up to 10 s for an event with this name; false on time-out.
  bool WaitFor(const std::string& name, size_t count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      size_t n = 0;
      for (const Event& e : events_) n += e.name == name ? 1 : 0;
      return n >= count;
    });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A manager over a real store in a temporary data root, with fake adapters for all four
// engines and a fake downloader that fills the engine folder. Every version of the built-in
// manifest starts out present: a build of it lies in the engines folder.
struct Fixture {
  kelvarion::testing::TempDir dir;
  kelvarion::testing::EnvGuard env;
  std::shared_ptr<FakeAdapter> pg = std::make_shared<FakeAdapter>("postgresql");
  std::shared_ptr<FakeAdapter> redis = std::make_shared<FakeAdapter>("redis");
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  mutable std::atomic<int> downloads{0};
  mutable std::atomic<int> downloadDelayMs{0};
  mutable std::atomic<bool> downloadFails{false};
  mutable std::atomic<int> kills{0};
  mutable std::atomic<bool> killWorks{true};
  bool watchServers = false;  // set before Open: the fake's pid then names a real process
  std::vector<std::vector<std::string>> started;  // argv of detached starts
  std::vector<std::vector<std::string>> startedEnv;
  std::shared_ptr<Manager> m;

  Fixture() {
    env.Set("KELVARION_DATA_DIR", (dir / "root").string());
    env.Set("XDG_CONFIG_HOME", (dir / "config").string());
    for (const domain::EngineFacts& e : domain::Engines()) {
      const std::string engine(e.Type);
      for (const std::string& v : manifest::Builds(manifest::Default(), engine))
        LayBuild(engine, v);
    }
  }

  // A build of the engine version in its folder, as a download leaves it: the engine's
  // server in bin/, where the manager's lookup finds it.
  static void LayBuild(const std::string& engine, const std::string& version) {
    LayBuildIn(engines::DownloadFolder(engine, version).value());
  }
  // In an engine folder, "<engines>/<engine>-<version>".
  static void LayBuildIn(const std::string& folder) {
    const std::string name = std::filesystem::path(folder).filename().string();
    const domain::EngineFacts* facts = domain::FindEngine(name.substr(0, name.find('-')));
    kelvarion::testing::WriteFile(
        std::filesystem::path(folder) / "bin" / std::string(facts->Server.Names.front()), "");
  }
  // Every build of the engine gone from the engines folder: each version needs a download.
  static void RemoveBuilds(const std::string& engine) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(paths::EnginesRoot(), ec)) {
      if (e.path().filename().string().starts_with(engine + "-"))
        std::filesystem::remove_all(e.path(), ec);
    }
  }

  // A creation job holds the manager (and its open store) until its last step; let the jobs
  // end before the data root is removed, or a late write keeps the folder from going.
  ~Fixture() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m && m.use_count() > 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  Deps MakeDeps() {
    Deps d;
    d.adapters = {{"postgresql", pg},
                  {"redis", redis},
                  {"mysql", std::make_shared<FakeAdapter>("mysql")},
                  {"mariadb", std::make_shared<FakeAdapter>("mariadb")}};
    d.download = [this](const manifest::PlatformEntry&, const std::string& dest,
                        const ProgressFunc& progress, std::stop_token) {
      ++downloads;
      progress({"", "", 10, 100, 10, "downloading", "Downloading..."});
      std::this_thread::sleep_for(std::chrono::milliseconds(downloadDelayMs));
      if (downloadFails) return base::Status(base::Fail("download: unexpected status 404"));
      LayBuildIn(dest);
      return base::Ok();
    };
    d.killProcess = [this](int, const std::string&) {
      ++kills;
      if (!killWorks) return false;
      pg->running = false;
      redis->running = false;
      return true;
    };
    d.startDetached = [this](const std::vector<std::string>& argv,
                             const std::vector<std::string>& envp) {
      started.push_back(argv);
      startedEnv.push_back(envp);
      return base::Ok();
    };
    d.watchServers = watchServers;
    d.healthWait = std::chrono::milliseconds(400);
    d.healthPoll = std::chrono::milliseconds(20);
    return d;
  }

  Manager& Open(bool withSink = true) {
    auto made = Manager::New(withSink ? sink : nullptr, MakeDeps());
    if (!made) throw std::runtime_error(made.error().message());
    m = *made;
    return *m;
  }

  // Creates an instance and waits for its creation job to end.
  domain::Instance Create(const std::string& engine, const std::string& name = "", int port = 0) {
    auto in = m->CreateInstance({name, engine, "", port});
    if (!in) throw std::runtime_error(in.error().message());
    WaitSettled(in->ID);
    return *in;
  }

  // Waits (up to 10 s) until the instance has left "downloading".
  void WaitSettled(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      auto in = m->GetInstance(id);
      if (!in || in->Status != domain::kStatusDownloading) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The job announces the new status after storing it: let its last events go out.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  size_t countOf(const std::string& name) {
    size_t n = 0;
    for (const Event& e : sink->Events()) n += e.name == name ? 1 : 0;
    return n;
  }

  domain::Instance Stored(const std::string& id) { return m->GetInstance(id).value(); }
};

}  // namespace kelvarion::manager::testing
