// A program that runs one snapshot operation (or an upgrade) through the manager and is killed at a
// named step of it: the stand-in for the application ended by SIGKILL in the crash test.
//
//   snapshot_child MANIFEST_URL save ID LABEL
//   snapshot_child MANIFEST_URL restore ID SNAPSHOT_ID
//   snapshot_child MANIFEST_URL clone ID NAME [SNAPSHOT_ID]
//   snapshot_child MANIFEST_URL upgrade ID VERSION
//
// The data root is KELVARION_DATA_DIR; KELVARION_TEST_KILL_AT names the step at which the
// program sends itself SIGKILL. Exit status 0 when the operation ran to its end (a clone's
// creation job included), 1 with the message on stderr when it failed, 2 on bad usage.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "base/files.h"
#include "manager/manager.h"
#include "manifest/manifest.h"

namespace {

using namespace kelvarion;

// Notes the manifest refresh, which a clone's version check needs.
class Sink : public manager::EventSink {
 public:
  void Emit(const std::string& name, const domain::Json&) override {
    std::lock_guard lock(mu_);
    if (name == "manifest:refreshed") refreshed_ = true;
    cv_.notify_all();
  }
  bool WaitRefreshed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return refreshed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool refreshed_ = false;
};

int failed(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string url = argv[1], op = argv[2], id = argv[3], arg = argv[4];
  const std::string killAt = base::Getenv("KELVARION_TEST_KILL_AT");
  manager::Deps deps = manager::DefaultDeps();
  deps.fetchManifest = [url](const std::string&) { return manifest::FetchFrom(url, ""); };
  deps.discover = nullptr;
  deps.testPoint = [killAt](std::string_view step) {
    if (step == killAt) ::kill(::getpid(), SIGKILL);
  };
  auto sink = std::make_shared<Sink>();
  auto made = manager::Manager::New(sink, deps);
  if (!made) return failed(made.error().message());
  manager::Manager& m = **made;
  if (!sink->WaitRefreshed()) return failed("no manifest");

  // The program's end, as on quit: the work left running is waited for.
  if (op == "save") {
    auto snap = m.SaveSnapshot(id, arg);
    m.Close();
    return snap ? 0 : failed(snap.error().message());
  }
  if (op == "restore") {
    auto restored = m.RestoreSnapshot(id, arg);
    m.Close();
    return restored ? 0 : failed(restored.error().message());
  }
  if (op == "upgrade") {
    auto upgraded = m.UpgradeInstance(id, arg);
    return upgraded ? 0 : failed(upgraded.error().message());
  }
  if (op != "clone") return 2;
  auto clone = m.CloneInstance(id, arg, argc > 5 ? argv[5] : "");
  if (!clone) return failed(clone.error().message());
  for (int i = 0; i < 1200; ++i) {
    auto in = m.GetInstance(clone->ID);
    if (!in) return failed(in.error().message());
    if (in->Status != domain::kStatusDownloading)
      return in->Status == domain::kStatusStopped ? 0 : failed(in->LastError);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return failed("the clone did not finish");
}
