// The crash watch: a server that ends while its instance counts as running, without a stop
// having been asked for, turns the instance to "error" (or "stopped" after a clean exit).
#include <thread>

#include "base/strings.h"
#include "manager/manager.h"
#include "process/process.h"

namespace kelvarion::manager {
namespace {

// How long to wait for the reaper of one of our own children to record its end, after its
// pidfd reported it (the two race); the end of a server we did not start is never known.
constexpr auto kEndRecordWait = std::chrono::milliseconds(300);

// "exit status N", "signal: <name>", or no error for a clean exit; empty when not known.
std::optional<base::Status> endOf(int pid) {
  const auto until = std::chrono::steady_clock::now() + kEndRecordWait;
  for (;;) {
    if (auto end = process::EndOfLaunched(pid)) return end;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

void Manager::startExitWatch() {
  if (!deps_.watchServers) return;
  std::weak_ptr<Manager> weak = weak_from_this();
  exitWatch_ = std::make_unique<ExitWatch>([weak](const std::string& id, int pid) {
    // The handler waits for the instance's lock (a stop in progress holds it): never on
    // the watch thread.
    std::thread([weak, id, pid] {
      if (auto self = weak.lock()) self->serverExited(id, pid);
    }).detach();
  });
}

void Manager::watchServer(const std::string& id, const domain::InstanceStatus& status, int pid) {
  if (!exitWatch_ || pid <= 0) return;
  if (status == domain::kStatusStopped || status == domain::kStatusDownloading) return;
  exitWatch_->Watch(id, pid);
}

void Manager::watchRunningServers() {
  if (!exitWatch_) return;
  auto list = store_->ListInstances();
  if (!list) return;
  for (const domain::Instance& in : *list) {
    if (in.CountsAsRunning()) watchServer(in.ID, in.Status, in.PID);
  }
}

std::string Manager::lastLogLine(const std::string& id) {
  auto text = GetLogs(id, 2);
  if (!text || *text == "No logs recorded yet.") return "";
  const std::string trimmed = base::TrimSpace(*text);
  const size_t nl = trimmed.rfind('\n');
  return nl == std::string::npos ? trimmed : trimmed.substr(nl + 1);
}

void Manager::serverExited(const std::string& id, int pid) {
  if (closing_) return;
  const std::optional<base::Status> end = endOf(pid);
  // A stop holds the instance until its server is gone and "stopped" is stored: by then
  // the row no longer names this process, and nothing is reported.
  InstanceHold hold = holdInstance(id);
  if (closing_) return;
  auto in = store_->GetInstance(id);
  if (!in || in->PID != pid || !in->CountsAsRunning() || in->Status == domain::kStatusStopping)
    return;

  const bool clean = end && end->has_value();
  std::string message = "server exited unexpectedly: ";
  message += !end ? "exit status unknown" : clean ? "exit status 0" : end->error().message();
  if (const std::string line = lastLogLine(id); !line.empty()) message += "\n" + line;
  failStatus(id, clean ? domain::kStatusStopped : domain::kStatusError, message);
}

}  // namespace kelvarion::manager
