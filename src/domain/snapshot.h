// The snapshot records the page sees: a saved copy of an instance's data, and the progress
// reports of saving, restoring, cloning, exporting and importing one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "domain/domain.h"

namespace kelvarion::domain {

// A consistent copy of one instance's data folder, kept by the program.
struct Snapshot {
  std::string ID;
  std::string InstanceID;
  std::string Label;
  EngineType Engine;
  std::string Version;  // the engine version whose server wrote the data
  int64_t SizeBytes = 0;
  base::Time CreatedAt;
};

// What a snapshot operation is doing now. InstanceID is the instance worked on (a clone's
// or an import's: the new instance).
struct SnapshotProgress {
  std::string InstanceID;
  std::string Operation;  // "save", "restore", "clone", "export" or "import"
  std::string Phase;      // "stopping", "copying", "starting", "packing" or "unpacking"
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  double Percent = 0;
  std::string Message;
};

[[nodiscard]] Json ToJson(const Snapshot& s);
// A list of snapshots; an empty list is an empty JSON array.
[[nodiscard]] Json ToJson(const std::vector<Snapshot>& list);
[[nodiscard]] Json ToJson(const SnapshotProgress& p);

}  // namespace kelvarion::domain
