#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "domain/catalogue.h"
#include "engines/installations.h"
#include "engines/support.h"
#include "manager/log_rotation.h"
#include "manager/manager.h"
#include "manager/snapshot_files.h"
#include "paths/paths.h"

namespace kelvarion::manager {

using base::Fail;
namespace fs = std::filesystem;

base::Result<domain::Instance> Manager::CreateInstance(const CreateInstanceRequest& req) {
  const engines::engineRunner* runner = adapter(req.Engine);
  if (runner == nullptr) return Fail("unknown engine " + base::Quote(req.Engine));

  // An engine that cannot run here is refused now, not after its instance was made.
  if (deps_.runsAsRoot && domain::RefusesRoot(req.Engine))
    return Fail(UnavailableReason(req.Engine));
  auto versions = AvailableVersions(req.Engine);
  if (!versions) return Fail(versions.error());
  if (versions->empty()) {
    return Fail(fmt::format("no {} version available for {}", req.Engine, manifest::PlatformKey()));
  }
  // The version becomes a folder name, so it is checked before anything is written, also
  // when it was taken from a list; only a version offered here (manifest or installed) is
  // accepted.
  const bool newest = req.Version.empty() || req.Version == "latest";
  if (!newest && !paths::IsSafeSegment(req.Version))
    return Fail("invalid version " + base::Quote(req.Version));
  const std::optional<std::string> version = ResolveVersion(*versions, req.Version);
  if (!version) {
    return Fail(
        fmt::format("version {} is not available for {}", base::Quote(req.Version), req.Engine));
  }
  if (!paths::IsSafeSegment(*version)) return Fail("invalid version " + base::Quote(*version));

  if (!req.Password.empty()) {
    if (auto st = domain::CheckPassword(req.Password); !st) return Fail(st.error());
  }
  // The name and the port are chosen and stored under one lock, so that two creations at
  // once never take the same name (or port).
  base::MutexLock booking(portsMu_);
  std::string name;
  if (base::TrimSpace(req.Name).empty()) {
    name = SuggestName(req.Engine, *version);
  } else if (req.ExactName) {
    name = base::TrimSpace(req.Name);
    if (nameTaken(name))
      return Fail(fmt::format("an instance named {} already exists", base::Quote(name)));
  } else {
    name = disambiguateName(req.Name);
  }
  int port = req.Port;
  if (port > 0) {
    if (auto st = ValidatePort(port, ""); !st) return Fail(st.error());
  } else {
    port = SuggestPort(req.Engine);
    if (port <= 0) return Fail("no available port found for " + req.Engine);
  }

  domain::Instance in;
  in.ID = base::NewUUID();
  const std::string folder = paths::InstancePath(in.ID);
  in.Name = name;
  in.Engine = req.Engine;
  in.Version = *version;
  in.Port = port;
  in.DataDir = paths::Join({folder, "data"});
  in.ConfigDir = paths::Join({folder, "config"});
  in.LogDir = paths::Join({folder, "logs"});
  in.RunDir = paths::Join({folder, "run"});
  in.CreatedAt = base::Time::Now();
  in.UpdatedAt = in.CreatedAt;
  in.Password = req.Password.empty() ? base::NewSecret() : req.Password;

  // The data folder is left to the engine's own initialisation, or to the seed's copy,
  // whose mark goes in first so that a creation redone after a crash copies again.
  // Everything of the instance is its owner's alone.
  std::error_code ec;
  for (const std::string& dir : {folder, in.ConfigDir, in.LogDir, in.RunDir})
    (void)base::MkdirAll(dir, 0700);
  if (req.From.kind != Seed::Kind::kNone) {
    if (auto marked = snapfiles::WriteSeedMark(folder, req.From); !marked) {
      fs::remove_all(folder, ec);
      return Fail(base::Wrap(marked.error(), "save instance"));
    }
  }

  const bool needsDownload = !supply_->BinFolder(req.Engine, *version).has_value();
  in.Status = domain::kStatusDownloading;
  if (auto st = store_->SaveInstance(in); !st) {
    fs::remove_all(folder, ec);
    return Fail(base::Wrap(st.error(), "save instance"));
  }
  booking.Unlock();

  // The job holds the instance from here on, so that a start asked for right after
  // creation waits for the initialisation instead of racing it.
  InstanceHold hold = holdInstance(in.ID);
  std::thread([self = shared_from_this(), in, runner, needsDownload, h = std::move(hold),
               work = beginCreation(in.ID)]() mutable {
    self->creationJob(std::move(in), runner, needsDownload, std::move(h), std::move(work));
  }).detach();
  return in;
}

void Manager::creationJob(domain::Instance in, const engines::engineRunner* runner,
                          bool needsDownload, InstanceHold hold, std::shared_ptr<creationWork> work,
                          const std::string& initFailure) {
  (void)hold;
  // A cancelled job (the instance is being deleted, or the program quits) writes nothing
  // more: the delete removes the row, and an interrupted creation is redone at start-up.
  struct Leave {
    Manager* m;
    std::string id;
    ~Leave() { m->endCreation(id); }
  } leave{this, in.ID};
  if (needsDownload) {
    if (auto st = downloadFor(in.Engine, in.Version, &work->token); !st) {
      if (cancelled(*work)) return;
      failStatus(in.ID, domain::kStatusError, "Download failed: " + st.error().message());
      return;
    }
  }
  if (cancelled(*work)) return;
  const std::optional<Seed> seed = snapfiles::ReadSeedMark(paths::InstancePath(in.ID));
  if (!seed) {
    emit("download:progress",
         domain::Json::array({domain::ToJson(domain::DownloadProgress{
             in.Engine, in.Version, 0, 0, 100, "initializing", "Initializing database..."})}));
  }
  if (auto latest = store_->GetInstance(in.ID)) in = *latest;  // renamed or moved meanwhile
  // A seeded instance's data is a copy; the initialisation then finds it complete.
  base::Status st = seed ? seedData(in, *seed) : base::Ok();
  if (st) st = runner->Initialize(in);
  if (!st) {
    if (cancelled(*work)) return;
    failStatus(in.ID, domain::kStatusError, (seed ? "" : initFailure) + st.error().message());
    return;
  }
  if (seed) snapfiles::RemoveSeedMark(paths::InstancePath(in.ID));
  if (cancelled(*work)) return;
  {
    // Edits made during the initialisation only reached the store: bring the
    // configuration in line with the record.
    base::MutexLock lock(work->mu);
    work->finished = true;
    if (auto latest = store_->GetInstance(in.ID);
        latest && (latest->Port != in.Port || latest->Name != in.Name)) {
      (void)runner->WriteConfig(*latest);
    }
  }
  (void)store_->SetLastError(in.ID, "");
  setStatus(in.ID, domain::kStatusStopped, 0);
  emit("download:complete", domain::Json::array({in.Engine, in.Version}));
}

bool Manager::waitForHealth(const domain::Instance& in, const engines::engineRunner& runner) {
  const auto launched = std::chrono::steady_clock::now();
  const auto deadline = launched + deps_.healthWait;
  // Most servers answer within a few hundred milliseconds, and a look before then costs next
  // to nothing (a refused connection, a process file read): the first second is watched
  // closely, so that a ready server waits at most a look's pause; then the pause grows to
  // healthPoll for one that takes its time.
  std::chrono::milliseconds pause = std::min(deps_.healthPoll, std::chrono::milliseconds(10));
  while (std::chrono::steady_clock::now() < deadline) {
    if (runner.IsRunning(in)) return true;
    if (!quitToken_.SleepFor(pause)) return false;  // the program quits
    if (std::chrono::steady_clock::now() - launched >= std::chrono::seconds(1))
      pause = std::min(deps_.healthPoll, pause * 2);
  }
  return false;
}

base::Status Manager::StartInstance(const std::string& id) {
  base::Status st = startInstance(id);
  (void)store_->SetLastError(id, st ? "" : st.error().message());  // kept for the row
  return st;
}

base::Status Manager::startInstance(const std::string& id) {
  InstanceHold hold = holdInstance(id);
  return startLocked(id);
}

base::Status Manager::startOnce(const std::string& id) {
  if (quitToken_.Cancelled()) return Fail("the program is quitting");
  auto in = store_->GetInstance(id);
  if (!in) return Fail(in.error());
  if (in->Status == domain::kStatusRunning) return base::Ok();
  const engines::engineRunner* runner = adapter(in->Engine);
  if (runner == nullptr) return Fail("unknown engine: " + in->Engine);

  bool downloaded = false;
  if (!supply_->BinFolder(in->Engine, in->Version)) {
    setStatus(id, domain::kStatusDownloading, 0);
    if (auto st = DownloadEngine(in->Engine, in->Version); !st) {
      setStatus(id, domain::kStatusError, 0);
      return Fail(base::Wrap(st.error(), fmt::format("download {} {}", in->Engine, in->Version)));
    }
    downloaded = true;
  }
  // One server per data folder: the instance's own server, still running from before this
  // program was restarted or still loading, is never started a second time.
  // Asked to start what already runs, the answer is that it runs: a success.
  if (const int pid = runner->ServerPID(*in); pid > 0) {
    adoptServer(*in, *runner, pid);
    return base::Ok();
  }
  if (auto st = engines::ValidatePort(in->Port); !st) {
    // The binaries are in place now: leave the instance in a status the user can act on.
    if (downloaded) setStatus(id, domain::kStatusStopped, 0);
    return Fail(base::Wrap(st.error(), "port conflict"));
  }
  if (in->Password.empty()) {
    // Made before instances had passwords: it gets one now, before its server listens.
    in->Password = base::NewSecret();
    if (auto st = store_->SetPassword(id, in->Password); !st)
      return Fail(base::Wrap(st.error(), "save password"));
    noteInInstanceLog(*in,
                      "this instance now has a password; its connection details show it, and "
                      "connections over the network must present it");
  }

  // A log grown past its limit while the instance was stopped (or by an earlier release)
  // is trimmed before the server appends to it again.
  (void)TrimLogs(in->LogDir, LogLimitBytes());
  setStatus(id, domain::kStatusStarting, 0);
  auto proc = runner->Start(*in);
  if (!proc) {
    setStatus(id, domain::kStatusError, 0);
    return Fail(base::Wrap(proc.error(), "start " + in->Name));
  }
  // Stored at once: should this program end during the health wait, its next start knows
  // the server as the instance's own.
  in->PID = proc->PID;
  (void)store_->UpdateStatus(id, domain::kStatusStarting, proc->PID);
  if (waitForHealth(*in, *runner)) {
    // The password goes in before anyone is told the server runs.
    if (auto st = runner->ApplyPassword(*in); !st) {
      setStatus(id, domain::kStatusError, endLaunched(*in, *runner));
      return Fail(base::Wrap(st.error(), "start " + in->Name));
    }
    setStatus(id, domain::kStatusRunning, proc->PID);
    return base::Ok();
  }
  // Cut short by the quit: the server stays "starting" with its id, and the quit's stop-all
  // shuts it down as it does the others.
  if (quitToken_.Cancelled()) return Fail("the program is quitting");
  // A server that missed its health wait is ended, so that nothing is left half-started
  // behind an "error" row; one that cannot be ended keeps its id for a later stop.
  setStatus(id, domain::kStatusError, endLaunched(*in, *runner));
  return Fail(fmt::format("instance {} did not become ready within timeout", in->Name));
}

base::Status Manager::StopInstance(const std::string& id) {
  InstanceHold hold = holdInstance(id);
  base::Status st = stopLocked(id);
  if (!st) (void)store_->SetLastError(id, st.error().message());  // kept for the row
  return st;
}

base::Status Manager::stopLocked(const std::string& id) {
  auto in = store_->GetInstance(id);
  if (!in) return Fail(in.error());
  const engines::engineRunner* runner = adapter(in->Engine);
  // A "stopped" row is done with, unless its own server runs after all.
  if (in->Status == domain::kStatusStopped && (runner == nullptr || runner->ServerPID(*in) == 0)) {
    return base::Ok();
  }
  if (runner == nullptr) return Fail("unknown engine: " + in->Engine);

  setStatus(id, domain::kStatusStopping, in->PID);
  auto st = runner->Stop(*in);
  // Only the instance's own server counts: whatever else answers on the port is no reason
  // to report a failure, and is never killed.
  const int pid = runner->ServerPID(*in);
  if (st || pid == 0) {
    setStatus(id, domain::kStatusStopped, 0);
    return base::Ok();
  }
  if (deps_.killProcess && deps_.killProcess(pid, supply_->EngineFolder(in->Engine, in->Version))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (runner->ServerPID(*in) == 0) {
      setStatus(id, domain::kStatusStopped, 0);
      return base::Ok();
    }
  }
  setStatus(id, domain::kStatusError, pid);
  return Fail(base::Wrap(st.error(), "stop " + in->Name));
}

base::Status Manager::StartAll() {
  auto list = store_->ListInstances();
  if (!list) return Fail(list.error());
  std::vector<std::string> failures;
  for (const domain::Instance& in : *list) {
    if (in.Status != domain::kStatusStopped && in.Status != domain::kStatusError) continue;
    if (auto st = StartInstance(in.ID); !st)
      failures.push_back(in.Name + ": " + st.error().message());
  }
  if (failures.empty()) return base::Ok();
  return Fail("errors starting instances: " + base::Join(failures, "; "));
}

StopAllResults Manager::StopAllWithResults() {
  if (quitToken_.Cancelled()) drainLifecycleOps();
  auto list = store_->ListInstances();
  if (!list) return {{}, Fail(list.error())};

  std::mutex mu;  // guards results, failures and the log lines
  std::vector<domain::ShutdownResult> results;
  std::vector<std::string> failures;
  std::vector<std::thread> workers;
  for (const domain::Instance& in : *list) {
    if (!in.CountsAsRunning()) continue;
    workers.emplace_back([&, in] {
      domain::ShutdownResult r{in.ID, in.Name, in.Engine, true, ""};
      auto st = StopInstance(in.ID);
      std::lock_guard lock(mu);
      if (!st) {
        r.Success = false;
        r.Error = st.error().message();
        failures.push_back(fmt::format("{} ({}): {}", in.Name, in.Engine, r.Error));
        base::LogError("instance {} ({}) failed to stop: {}", in.Name, in.Engine, r.Error);
      } else {
        base::LogInfo("instance {} ({}) stopped successfully", in.Name, in.Engine);
      }
      results.push_back(std::move(r));
    });
  }
  for (std::thread& w : workers) w.join();
  if (!failures.empty()) {
    return {std::move(results), Fail("errors stopping instances: " + base::Join(failures, "; "))};
  }
  return {std::move(results), base::Ok()};
}

base::Status Manager::StopAll() { return StopAllWithResults().status; }

base::Status Manager::UpdateInstance(const std::string& id, const std::string& rawName, int port) {
  const std::string name = base::TrimSpace(rawName);
  if (name.empty()) return Fail("instance name cannot be empty");
  if (std::shared_ptr<creationWork> work = findCreation(id)) {
    base::MutexLock lock(work->mu);
    // An instance still being created is not waited for: its job takes the new name and
    // port from the store when it ends.
    if (!work->finished) {
      auto in = storeNameAndPort(id, name, port);
      if (!in) return Fail(in.error());
      return base::Ok();
    }
  }
  InstanceHold hold = holdInstance(id);
  auto in = storeNameAndPort(id, name, port);
  if (!in) return Fail(in.error());
  if (const engines::engineRunner* runner = adapter(in->Engine)) (void)runner->WriteConfig(*in);
  return base::Ok();
}

base::Result<domain::Instance> Manager::storeNameAndPort(const std::string& id,
                                                         const std::string& name, int port) {
  auto in = store_->GetInstance(id);
  if (!in) return Fail(base::Wrap(in.error(), "instance not found"));
  // A server keeps the port it was started with until it stops, whatever its row says
  // ("error" with a live server included): a new port on the row would send the next stop
  // and every client to whatever listens there.
  if (port != in->Port) {
    const engines::engineRunner* runner = adapter(in->Engine);
    if (in->Status == domain::kStatusRunning || in->Status == domain::kStatusStarting ||
        in->Status == domain::kStatusStopping || (runner != nullptr && runner->ServerPID(*in) > 0))
      return Fail("cannot change port while database is running; please stop it first");
  }
  base::MutexLock booking(portsMu_);
  if (port != in->Port) {
    if (auto st = ValidatePort(port, id); !st) return Fail(st.error());
  }
  if (auto st = store_->UpdateInstance(id, name, port); !st)
    return Fail(base::Wrap(st.error(), "update instance"));
  in->Name = name;
  in->Port = port;
  return in;
}

base::Status Manager::SetPassword(const std::string& id, const std::string& password) {
  if (auto st = domain::CheckPassword(password); !st) return Fail(st.error());
  InstanceHold hold = holdInstance(id);
  auto in = store_->GetInstance(id);
  if (!in) return Fail(in.error());
  if (auto st = store_->SetPassword(id, password); !st)
    return Fail(base::Wrap(st.error(), "save password"));
  in->Password = password;
  const engines::engineRunner* runner = adapter(in->Engine);
  if (runner == nullptr || in->Status != domain::kStatusRunning || runner->ServerPID(*in) == 0)
    return base::Ok();
  if (auto st = runner->ApplyPassword(*in); !st) {
    return Fail(base::Wrap(st.error(),
                           "the new password is saved and takes effect at the next start, but the "
                           "running server did not take it"));
  }
  return base::Ok();
}

base::Status Manager::DeleteInstance(const std::string& id) {
  InstanceHold hold = holdCancellingCreation(id);
  auto in = store_->GetInstance(id);
  if (!in) return Fail(in.error());
  const engines::engineRunner* runner = adapter(in->Engine);
  const bool running = in->Status == domain::kStatusRunning ||
                       in->Status == domain::kStatusStarting ||
                       (runner != nullptr && runner->ServerPID(*in) > 0);
  if (running) {
    if (auto st = stopLocked(id); !st) return Fail(base::Wrap(st.error(), "stop before delete"));
  }
  const std::string folder = paths::InstancePath(id);
  if (auto inside = paths::StaysInside(paths::InstancesRoot(), folder); !inside) {
    return Fail(base::Wrap(inside.error(), "remove data directory"));
  }
  // A restore's flush and removal of the data it replaced end before the folder goes.
  background_.Wait(id);
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return Fail(base::Wrap(base::Error(ec.message()), "remove data directory"));
  if (auto gone = deleteSnapshotsOf(id); !gone)
    return Fail(base::Wrap(gone.error(), "remove snapshots"));
  return store_->DeleteInstance(id);
}

}  // namespace kelvarion::manager
