// Knowing the instances' own servers: start-up reconciliation, adopting a server found
// running, and ending one whose start failed. Which process is an instance's server is the
// adapter's answer (ServerPID); whatever else answers on an instance's port is never
// adopted, stopped or killed.
#include <thread>

#include "engines/installations.h"
#include "manager/manager.h"
#include "paths/paths.h"

namespace kelvarion::manager {

namespace {

// How much longer than a start's health wait an adopted server may take to answer (a large
// dataset loading) before its row shows "error".
constexpr int kAdoptedWaitFactor = 40;
// How long a killed server gets to vanish.
constexpr auto kKillWait = std::chrono::seconds(2);

}  // namespace

void Manager::reconcileServer(const domain::Instance& in, const engines::engineRunner* runner) {
  const int pid = runner == nullptr ? 0 : runner->ServerPID(in);
  if (pid == 0) {
    if (in.Status == domain::kStatusRunning || in.Status == domain::kStatusStarting ||
        in.Status == domain::kStatusStopping) {
      (void)store_->UpdateStatus(in.ID, domain::kStatusStopped, 0);
    } else if (in.Status == domain::kStatusError && in.PID > 0) {
      // The id outlived its server: nothing is left to stop.
      (void)store_->UpdateStatus(in.ID, domain::kStatusError, 0);
    }
    return;
  }
  if (runner->IsRunning(in)) {
    if (in.Status != domain::kStatusRunning || in.PID != pid) {
      (void)store_->UpdateStatus(in.ID, domain::kStatusRunning, pid);
    }
    return;
  }
  (void)store_->UpdateStatus(in.ID, domain::kStatusStarting, pid);
  std::thread([self = shared_from_this(), id = in.ID, pid] { self->awaitReady(id, pid); }).detach();
}

void Manager::adoptServer(const domain::Instance& in, const engines::engineRunner& runner,
                          int pid) {
  if (runner.IsRunning(in)) {
    setStatus(in.ID, domain::kStatusRunning, pid);
    return;
  }
  setStatus(in.ID, domain::kStatusStarting, pid);
  std::thread([self = shared_from_this(), id = in.ID, pid] { self->awaitReady(id, pid); }).detach();
}

void Manager::awaitReady(const std::string& id, int pid) {
  const auto deadline = std::chrono::steady_clock::now() + deps_.healthWait * kAdoptedWaitFactor;
  // Writes `status` only while the row still shows this adopted server starting: a stop,
  // start or delete meanwhile has the last word.
  const auto settle = [&](const domain::InstanceStatus& status, int storedPid) {
    InstanceHold hold = holdInstance(id);
    auto in = store_->GetInstance(id);
    if (in && in->Status == domain::kStatusStarting && in->PID == pid)
      setStatus(id, status, storedPid);
  };
  while (true) {
    auto in = store_->GetInstance(id);
    if (!in || in->Status != domain::kStatusStarting || in->PID != pid) return;
    const engines::engineRunner* runner = adapter(in->Engine);
    if (runner == nullptr) return;
    if (runner->ServerPID(*in) != pid) return settle(domain::kStatusStopped, 0);
    if (runner->IsRunning(*in)) return settle(domain::kStatusRunning, pid);
    if (std::chrono::steady_clock::now() >= deadline) return settle(domain::kStatusError, pid);
    std::this_thread::sleep_for(deps_.healthPoll);
  }
}

int Manager::endLaunched(const domain::Instance& in, const engines::engineRunner& runner) {
  const int pid = runner.ServerPID(in);
  if (pid == 0) return 0;
  if (!deps_.killProcess || !deps_.killProcess(pid, supply_->EngineFolder(in.Engine, in.Version)))
    return pid;
  const auto deadline = std::chrono::steady_clock::now() + kKillWait;
  while (runner.ServerPID(in) == pid) {
    if (std::chrono::steady_clock::now() >= deadline) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace kelvarion::manager
