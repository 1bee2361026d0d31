// Snapshots with fake servers and real folders: what save, restore, clone and delete do to
// the files, the rows and the server, and what start-up makes of the folders a run cut
// short left. The real engines' side is in snapshots_engines_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "manager/fake_test_support.h"
#include "paths/paths.h"

namespace kelvarion::manager {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::Fixture;
using ::testing::HasSubstr;

std::string read(const fs::path& p) { return base::ReadFile(p).value_or("<missing>"); }

// An instance made through the manager, its data folder filled as an engine would.
domain::Instance withData(Fixture& f, const std::string& value) {
  domain::Instance in = f.Create("postgresql");
  kelvarion::testing::WriteFile(fs::path(in.DataDir) / "base" / "rows", value);
  ::chmod(in.DataDir.c_str(), 0700);
  return in;
}

// Every entry beside the data folder, and in the instance's snapshots folder.
std::vector<std::string> sideEntries(const domain::Instance& in) {
  std::vector<std::string> out;
  const fs::path data(in.DataDir);
  for (const auto& e : fs::directory_iterator(data.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("data.")) out.push_back(name);
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(paths::SnapshotsPath(in.ID), ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".")) out.push_back(name);
  }
  return out;
}

TEST(Snapshots, SaveRestoreAndDeleteOfARunningInstance) {
  Fixture f;
  Manager& m = f.Open();
  domain::Instance in = withData(f, "before");
  ASSERT_TRUE(m.StartInstance(in.ID));
  f.sink->Clear();

  // The fake engine has no means of its own: stopped for the copy, started again.
  auto snap = m.SaveSnapshot(in.ID, "  before migration ");
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->Label, "before migration");
  EXPECT_EQ(snap->SizeBytes, 6);
  EXPECT_EQ(f.pg->stops, 1);
  EXPECT_EQ(f.pg->starts, 2);
  EXPECT_EQ(f.Stored(in.ID).Status, "running");
  std::vector<std::string> phases;
  for (const auto& e : f.sink->Events()) {
    if (e.name == "snapshot:progress" && (phases.empty() || phases.back() != e.args[0]["phase"]))
      phases.push_back(e.args[0]["phase"]);
  }
  EXPECT_THAT(phases, ElementsAre("stopping", "copying", "starting"));
  ASSERT_TRUE(f.sink->WaitFor("snapshot:complete"));
  auto listed = m.ListSnapshots(in.ID);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().ID, snap->ID);
  EXPECT_EQ(listed->front().Version, in.Version);

  // The migration goes wrong; the snapshot brings the rows back, and the server runs again.
  kelvarion::testing::WriteFile(fs::path(in.DataDir) / "base" / "rows", "after");
  kelvarion::testing::WriteFile(fs::path(in.DataDir) / "base" / "new-table", "x");
  ASSERT_TRUE(m.RestoreSnapshot(in.ID, snap->ID));
  EXPECT_EQ(read(fs::path(in.DataDir) / "base" / "rows"), "before");
  EXPECT_FALSE(fs::exists(fs::path(in.DataDir) / "base" / "new-table"));
  EXPECT_EQ(fs::status(in.DataDir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(f.Stored(in.ID).Status, "running");
  EXPECT_EQ(f.pg->starts, 3);
  // The restored copy is flushed and the old data removed in the background.
  for (int i = 0; i < 3000 && !sideEntries(in).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(sideEntries(in).empty()) << ::testing::PrintToString(sideEntries(in));

  // Another instance's snapshot is not this one's.
  domain::Instance other = withData(f, "other");
  EXPECT_FALSE(m.RestoreSnapshot(other.ID, snap->ID));
  EXPECT_EQ(read(fs::path(other.DataDir) / "base" / "rows"), "other");

  ASSERT_TRUE(m.DeleteSnapshot(in.ID, snap->ID));
  EXPECT_TRUE(m.ListSnapshots(in.ID)->empty());
  EXPECT_TRUE(fs::is_empty(paths::SnapshotsPath(in.ID)));
  EXPECT_FALSE(m.RestoreSnapshot(in.ID, snap->ID));
}

TEST(Snapshots, ARestoreWhoseServerDoesNotStartLeavesTheInstanceAsItWas) {
  Fixture f;
  Manager& m = f.Open();
  domain::Instance in = withData(f, "before");
  auto snap = m.SaveSnapshot(in.ID, "");
  ASSERT_TRUE(snap);
  kelvarion::testing::WriteFile(fs::path(in.DataDir) / "base" / "rows", "current");
  ASSERT_TRUE(m.StartInstance(in.ID));

  f.pg->failNextStarts = 1;  // the start on the restored data
  auto restored = m.RestoreSnapshot(in.ID, snap->ID);
  ASSERT_FALSE(restored);
  EXPECT_THAT(restored.error().message(), HasSubstr("is back on its data from before"));
  EXPECT_EQ(read(fs::path(in.DataDir) / "base" / "rows"), "current");
  EXPECT_EQ(f.Stored(in.ID).Status, "running");
  EXPECT_TRUE(sideEntries(in).empty()) << ::testing::PrintToString(sideEntries(in));
  EXPECT_EQ(f.countOf("snapshot:error"), 1u);
}

TEST(Snapshots, ClonesAreNewInstancesWithTheirOwnCopy) {
  Fixture f;
  Manager& m = f.Open();
  domain::Instance in = withData(f, "snapshot rows");
  auto snap = m.SaveSnapshot(in.ID, "seed");
  ASSERT_TRUE(snap);
  kelvarion::testing::WriteFile(fs::path(in.DataDir) / "base" / "rows", "current rows");

  const struct {
    const char* name;
    std::string snapshot;
    const char* rows;
    const char* wantName;
  } cases[] = {
      {"", snap->ID, "snapshot rows", "Postgres 17.0 copy"},
      {"from now", "", "current rows", "from now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantName);
    auto made = m.CloneInstance(in.ID, c.name, c.snapshot);
    ASSERT_TRUE(made) << made.error().message();
    f.WaitSettled(made->ID);
    const domain::Instance clone = f.Stored(made->ID);
    EXPECT_EQ(clone.Status, "stopped") << clone.LastError;
    EXPECT_EQ(clone.Name, c.wantName);
    EXPECT_NE(clone.ID, in.ID);
    EXPECT_NE(clone.Port, in.Port);
    EXPECT_EQ(read(fs::path(clone.DataDir) / "base" / "rows"), c.rows);
    EXPECT_FALSE(fs::exists(paths::InstancePath(clone.ID) + "/seed.json"));
    EXPECT_TRUE(sideEntries(clone).empty());
  }
  EXPECT_EQ(m.CloneInstance(in.ID, "x", "no-such-snapshot").error().message(),
            "no snapshot no-such-snapshot of this instance");
}

TEST(Snapshots, DeletingAnInstanceDeletesItsSnapshots) {
  Fixture f;
  Manager& m = f.Open();
  domain::Instance in = withData(f, "rows");
  ASSERT_TRUE(m.SaveSnapshot(in.ID, "one"));
  ASSERT_TRUE(m.SaveSnapshot(in.ID, "two"));
  ASSERT_EQ(m.ListSnapshots(in.ID)->size(), 2u);
  ASSERT_TRUE(m.DeleteInstance(in.ID));
  EXPECT_FALSE(fs::exists(paths::SnapshotsPath(in.ID)));
  EXPECT_FALSE(fs::exists(paths::SnapshotsPath(in.ID) + ".discard"));
  auto st = store::Store::Open(paths::AppDataRoot());
  ASSERT_TRUE(st);
  EXPECT_TRUE((*st)->ListAllSnapshots()->empty());
}

// The folders a restore, a save or a clone leaves when the program or the machine stops in
// the middle, and what start-up makes of them: the old data or the restored data, never
// neither, never a copy that may not have reached the disk; no partial snapshot, no listed
// snapshot without its files or not known to be on the disk.
TEST(Snapshots, StartUpFinishesOrUndoesWorkCutShort) {
  const std::string thisBoot = base::TrimSpace(read("/proc/sys/kernel/random/boot_id"));
  const std::string earlierBoot = "00000000-0000-0000-0000-000000000000";
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> folders;  // beside "data": name, rows
    std::string mark;  // of the restored copy, "data.unsynced" (empty: none)
    const char* want;
  } cases[] = {
      {"copy under way", {{"data", "old"}, {"data.restoring", "half"}}, "", "old"},
      {"between the renames",
       {{"data.previous", "old"}, {"data.restoring", "new"}},
       thisBoot,
       "old"},
      {"swapped", {{"data", "new"}, {"data.previous", "old"}}, "", "new"},
      {"swapped, the program ended before the flush",
       {{"data", "new"}, {"data.previous", "old"}},
       thisBoot,
       "new"},
      {"swapped, the machine stopped before the flush",
       {{"data", "new"}, {"data.previous", "old"}},
       earlierBoot,
       "old"},
      {"swapped, a mark that cannot be read",
       {{"data", "new"}, {"data.previous", "old"}},
       "\n",
       "old"},
      {"old data being removed",
       {{"data", "new"}, {"data.previous.discard", "old"}, {"data.discard", "x"}},
       "",
       "new"},
      {"clone copy under way", {{"data", "old"}, {"data.seed", "half"}}, "", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Manager& m = f.Open();
    domain::Instance in = withData(f, "unused");
    auto kept = m.SaveSnapshot(in.ID, "kept");
    ASSERT_TRUE(kept);
    auto lost = m.SaveSnapshot(in.ID, "files gone");
    ASSERT_TRUE(lost);
    auto unflushed = m.SaveSnapshot(in.ID, "flush cut short");
    ASSERT_TRUE(unflushed);
    auto torn = m.SaveSnapshot(in.ID, "machine stopped");
    ASSERT_TRUE(torn);
    f.m->Close();
    f.m.reset();
    const fs::path snaps = paths::SnapshotsPath(in.ID);
    EXPECT_FALSE(fs::exists(snaps / kept->ID / "unsynced")) << "flushed by the time it closed";
    kelvarion::testing::WriteFile(snaps / unflushed->ID / "unsynced", thisBoot + "\n");
    kelvarion::testing::WriteFile(snaps / torn->ID / "unsynced", earlierBoot + "\n");
    fs::remove_all(in.DataDir);
    for (const auto& [name, rows] : c.folders) {
      kelvarion::testing::WriteFile(fs::path(in.DataDir).parent_path() / name / "base" / "rows",
                                    rows);
    }
    if (!c.mark.empty()) kelvarion::testing::WriteFile(in.DataDir + ".unsynced", c.mark);
    kelvarion::testing::WriteFile(snaps / ".partial-1234" / "data" / "half", "x");
    kelvarion::testing::WriteFile(snaps / "no-row" / "data" / "whole", "x");
    fs::remove_all(snaps / lost->ID);

    Manager& again = f.Open();
    EXPECT_EQ(read(fs::path(in.DataDir) / "base" / "rows"), c.want);
    EXPECT_TRUE(sideEntries(in).empty()) << ::testing::PrintToString(sideEntries(in));
    auto listed = again.ListSnapshots(in.ID);
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const domain::Snapshot& snap : *listed) ids.push_back(snap.ID);
    EXPECT_THAT(ids, ::testing::UnorderedElementsAre(kept->ID, unflushed->ID));
    EXPECT_FALSE(fs::exists(snaps / "no-row"));
    EXPECT_FALSE(fs::exists(snaps / torn->ID));
    EXPECT_FALSE(fs::exists(snaps / unflushed->ID / "unsynced"));
    EXPECT_TRUE(fs::exists(snaps / kept->ID / "data" / "base" / "rows"));
  }
}

}  // namespace
}  // namespace kelvarion::manager
