/*
 * App methods for an instance's snapshots and clones, each passing its arguments unchanged to the
 * manager method of the same name through forward and returning its result. The calls share no
 * state here; every one is independent.
 */
#include "app/app.h"

namespace kelvarion::app {

base::Result<domain::Snapshot> App::SaveSnapshot(const std::string& id, const std::string& label) {
  return forward([&](manager::Manager& m) { return m.SaveSnapshot(id, label); });
}

base::Result<std::vector<domain::Snapshot>> App::ListSnapshots(const std::string& id) {
  return forward([&](manager::Manager& m) { return m.ListSnapshots(id); });
}

base::Status App::RestoreSnapshot(const std::string& id, const std::string& snapshotID) {
  return forward([&](manager::Manager& m) { return m.RestoreSnapshot(id, snapshotID); });
}

base::Status App::DeleteSnapshot(const std::string& id, const std::string& snapshotID) {
  return forward([&](manager::Manager& m) { return m.DeleteSnapshot(id, snapshotID); });
}

// The clone gets its own name, and snapshotID selects which saved snapshot of instance id it is
// made from.
base::Result<domain::Instance> App::CloneInstance(const std::string& id, const std::string& name,
                                                  const std::string& snapshotID) {
  return forward([&](manager::Manager& m) { return m.CloneInstance(id, name, snapshotID); });
}

base::Status App::ExportSnapshot(const std::string& id, const std::string& snapshotID,
                                 const std::string& file) {
  return forward([&](manager::Manager& m) { return m.ExportSnapshot(id, snapshotID, file); });
}

// The new instance is described by req, the same request type that CreateInstance takes, with file
// naming the exported snapshot to read.
base::Result<domain::Instance> App::ImportSnapshot(const std::string& file,
                                                   const manager::CreateInstanceRequest& req) {
  return forward([&](manager::Manager& m) { return m.ImportSnapshot(file, req); });
}

}  // namespace kelvarion::app
