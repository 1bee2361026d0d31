/*
 * Adds the snapshot, snapshots, restore, clone, export, import and upgrade subcommands to the CLI
 * app, all writing into one shared options struct, and Run acts on whichever was parsed. Every
 * command except import first resolves the instance through Session. Restore, export and clone
 * --from also pick one of its snapshots by label or id prefix. Long calls go through callShowing,
 * which draws the instance's progress events on stderr while the method runs. Clone and import go
 * through CallAndWait and share the made step, which starts the new instance when asked and then
 * prints it.
 */
#include "cli/snapshots.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/strings.h"
#include "base/time.h"
#include "cli/internal.h"
#include "cli/progress.h"

namespace kelvarion::cli {

using domain::Json;
namespace fs = std::filesystem;

namespace {

// Only the first 8 characters are shown; an id shorter than that is shown whole.
std::string shortID(const Json& snap) { return snap["id"].get<std::string>().substr(0, 8); }

std::string sizeText(int64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Divides by 1024 while the value is at least 1024 and a larger unit remains, so 1536 becomes
  // 1.5 KiB, and anything past TiB stays in TiB.
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", value, units[unit]);
}

// "2025-06-01 14:03 UTC (5 min ago)".
std::string whenText(const Json& snap) {
  const std::string stamp = snap.value("created_at", "");
  auto t = base::ParseRFC3339(stamp);
  // A missing or unparsable stamp is shown as it stands, without the age.
  if (!t) return stamp;
  const int64_t age = (base::Time::Now().seconds - t->seconds).count();
  // Ages are whole units rounded down: 7200 seconds gives "2 h ago" and 119 seconds gives "1 min
  // ago". A stamp in the future has a negative age and reads "just now".
  std::string ago = age < 60      ? "just now"
                    : age < 3600  ? fmt::format("{} min ago", age / 60)
                    : age < 86400 ? fmt::format("{} h ago", age / 3600)
                                  : fmt::format("{} days ago", age / 86400);
  // Cuts the date (the first ten characters) and the hours and minutes (five characters after the
  // separator) out of the stamp's text rather than formatting the parsed time.
  return fmt::format("{} {} UTC ({})", stamp.substr(0, 10), stamp.substr(11, 5), ago);
}

std::string absolute(const std::string& file) {
  // Resolved against this process's working directory, with "." and ".." segments removed, so the
  // call receives a full path.
  return fs::absolute(file).lexically_normal().string();
}

base::Result<std::vector<Json>> listOf(Session& s, const Json& in) {
  auto list = s.Call("ListSnapshots", Json::array({in["id"]}));
  if (!list) return base::Fail(list.error());
  std::vector<Json> out;
  if (list->is_array()) out.assign(list->begin(), list->end());
  return out;
}

// The snapshot of `in` whose label is `ref`, else whose id starts with it.
base::Result<Json> resolveSnapshot(Session& s, const Json& in, const std::string& ref) {
  auto list = listOf(s, in);
  if (!list) return base::Fail(list.error());
  std::vector<const Json*> byLabel, byID;
  for (const Json& snap : *list) {
    // Labels must match exactly. Id prefixes compare case-sensitively, unlike instance ids in
    // Session::Resolve, and an empty ref never matches an id.
    if (snap["label"] == ref) byLabel.push_back(&snap);
    if (!ref.empty() && snap["id"].get<std::string>().starts_with(ref)) byID.push_back(&snap);
  }
  const std::string name = in["name"];
  // A single label match wins even when the ref is also a prefix of other snapshots' ids; ids are
  // used only when no label matches.
  if (byLabel.size() == 1) return *byLabel.front();
  if (byLabel.empty() && byID.size() == 1) return *byID.front();
  // Two snapshots that share a label fail here even if the ref is also the prefix of exactly one
  // id.
  if (byLabel.size() > 1 || byID.size() > 1) {
    return base::Fail(base::Error::NotFound(fmt::format(
        "\"{}\" names several snapshots of {}; give the start of an id instead", ref, name)));
  }
  return base::Fail(base::Error::NotFound(
      fmt::format("{} has no snapshot \"{}\" (see: kelvarion snapshots {})", name, ref, name)));
}

// Runs `method` while its progress events for `id` are shown on stderr.
base::Result<Json> callShowing(Session& s, const std::string& method, const Json& args,
                               const std::string& id, const std::string& label) {
  struct Shown {
    explicit Shown(std::string label) : bar(std::move(label)) {}
    std::mutex mu;
    Progress bar;
  };
  // The callback holds its own reference to the bar, and the mutex keeps its Show calls from
  // overlapping with the Done below.
  auto shown = std::make_shared<Shown>(label);
  auto sub = s.transport().Subscribe([shown, id](const std::string& name, const Json& a) {
    // Only snapshot and upgrade progress for this instance is drawn; other event names and other
    // instances are ignored.
    if ((name != "snapshot:progress" && name != "upgrade:progress") ||
        a[0].value("instance_id", "") != id)
      return;
    std::lock_guard lock(shown->mu);
    shown->bar.Show(a[0]);
  });
  if (!sub) return base::Fail(sub.error());
  auto r = s.Call(method, args);
  std::lock_guard lock(shown->mu);
  // Done runs whether the call succeeded or failed, so the bar is finished before any result or
  // error is printed.
  shown->bar.Done();
  return r;
}

}  // namespace

SnapshotCommands::SnapshotCommands(CLI::App& app) {
  const char* pick = "Instance name or the start of its id";
  const char* which = "The snapshot's label or the start of its id";
  save_ = app.add_subcommand("snapshot", "Save a snapshot of an instance's data");
  // All the subcommands bind to the same o_ fields, so only the parsed command's options carry
  // meaning.
  save_->add_option("NAME", o_.instance, pick)->required();
  save_->add_option("LABEL", o_.label, "A label for it (default: none)");

  list_ = app.add_subcommand("snapshots", "List an instance's snapshots, newest first");
  list_->add_option("NAME", o_.instance, pick)->required();
  list_->add_flag("--json", o_.json, "As JSON");

  restore_ = app.add_subcommand(
      "restore", "Replace an instance's data with a snapshot (restarted if it was running)");
  restore_->add_option("NAME", o_.instance, pick)->required();
  restore_->add_option("SNAPSHOT", o_.snapshot, which)->required();

  clone_ = app.add_subcommand("clone", "Make a new instance from an instance's data or snapshot");
  clone_->add_option("NAME", o_.instance, pick)->required();
  clone_->add_option("NEW", o_.target, "The new instance's name")->required();
  clone_->add_option("--from", o_.from, "A snapshot (default: the current data)");
  clone_->add_flag("--start", o_.start, "Start it once made");
  clone_->add_flag("--json", o_.json, "Print the instance as JSON");

  export_ = app.add_subcommand("export", "Write a snapshot to one archive file");
  export_->add_option("NAME", o_.instance, pick)->required();
  export_->add_option("SNAPSHOT", o_.snapshot, which)->required();
  export_->add_option("FILE", o_.file, "The archive to write (must not exist)")->required();

  import_ = app.add_subcommand("import", "Make a new instance from an exported archive");
  import_->add_option("FILE", o_.file, "The archive")->required();
  // Import takes no NAME; the new name comes from the required --name, and the port stays 0 unless
  // given.
  import_->add_option("--name", o_.name, "The new instance's name")->required();
  import_->add_option("--port", o_.port, "The port on 127.0.0.1 (default: suggested)");
  import_->add_flag("--start", o_.start, "Start it once made");
  import_->add_flag("--json", o_.json, "Print the instance as JSON");

  upgrade_ = app.add_subcommand(
      "upgrade", "Move an instance to a newer version of its engine, keeping its data");
  upgrade_->add_option("NAME", o_.instance, pick)->required();
  upgrade_->add_option("VERSION", o_.version, "The version (\"17\": the newest 17.x offered)")
      ->required();
  upgrade_->add_flag("--check", o_.check, "Only say what the upgrade would do and find");
}

bool SnapshotCommands::Parsed() const {
  // True when any of the seven subcommands was parsed.
  for (const CLI::App* sub : {save_, list_, restore_, clone_, export_, import_, upgrade_}) {
    if (sub->parsed()) return true;
  }
  return false;
}

int SnapshotCommands::upgrade(Session& s, const std::string& id, const std::string& name) {
  // The check and the upgrade both wait for the transport's manifest first, as import does.
  s.transport().AwaitManifest();
  const Json args = Json::array({id, o_.version});
  // With --check, only CheckUpgrade is called and no progress is shown; otherwise UpgradeInstance
  // runs with its progress drawn under the instance's name.
  auto plan =
      o_.check ? s.Call("CheckUpgrade", args) : callShowing(s, "UpgradeInstance", args, id, name);
  if (!plan) return Report(plan.error());
  const std::string from = plan->value("from", ""), to = plan->value("to", "");
  std::printf("%s: %s %s -> %s\n", name.c_str(), o_.check ? "can be upgraded" : "upgraded",
              from.c_str(), to.c_str());
  std::printf("  route: %s\n", plan->value("route", "").c_str());
  for (const Json& finding : plan->value("findings", Json::array()))
    std::printf("  note: %s\n", finding.get<std::string>().c_str());
  if (!o_.check)
    std::printf("  the snapshot \"before upgrade to %s\" leads back (kelvarion restore)\n",
                to.c_str());
  return kExitOK;
}

int SnapshotCommands::Run(Session& s) {
  // A new instance (clone, import): made, waited for, started when asked, then shown.
  const auto made = [&](base::Result<Json> in) {
    if (!in) return Report(in.error());
    if (o_.start) {
      if (auto r = s.Call("StartInstance", Json::array({(*in)["id"]})); !r)
        return Report(r.error());
      in = s.Call("GetInstance", Json::array({(*in)["id"]}));
      if (!in) return Report(in.error());
    }
    if (o_.json) {
      PrintJson(*in);
      return kExitOK;
    }
    if (auto st = PrintTable(s, {*in}); !st) return Report(st.error());
    return kExitOK;
  };
  // Import is handled before Resolve because there is no existing instance to name.
  if (import_->parsed()) {
    s.transport().AwaitManifest();
    return made(CallAndWait(
        s, "ImportSnapshot",
        Json::array({absolute(o_.file),
                     Json{{"name", o_.name}, {"port", o_.port}, {"exact_name", true}}})));
  }

  auto in = s.Resolve(o_.instance);
  if (!in) return Report(in.error());
  // Everything below needs the existing instance; a failed resolve ends the command with status 3
  // or 1 from Report.
  const std::string id = (*in)["id"], name = (*in)["name"];
  if (save_->parsed()) {
    auto snap = callShowing(s, "SaveSnapshot", Json::array({id, o_.label}), id, name);
    if (!snap) return Report(snap.error());
    std::printf("%s  %s  %s\n", shortID(*snap).c_str(),
                sizeText((*snap)["size_bytes"].get<int64_t>()).c_str(),
                (*snap)["label"].get<std::string>().c_str());
    return kExitOK;
  }
  if (upgrade_->parsed()) return upgrade(s, id, name);
  if (list_->parsed()) {
    auto list = listOf(s, *in);
    if (!list) return Report(list.error());
    if (o_.json) {
      PrintJson(Json(*list));
      return kExitOK;
    }
    std::printf("%-8s  %-24s  %-38s  %10s\n", "ID", "LABEL", "CREATED", "SIZE");
    for (const Json& snap : *list) {
      std::printf("%-8s  %-24s  %-38s  %10s\n", shortID(snap).c_str(),
                  snap["label"].get<std::string>().c_str(), whenText(snap).c_str(),
                  sizeText(snap["size_bytes"].get<int64_t>()).c_str());
    }
    return kExitOK;
  }
  if (clone_->parsed()) {
    std::string from;
    // Without --from, `from` stays empty and the clone is made from the instance's current data.
    if (!o_.from.empty()) {
      auto snap = resolveSnapshot(s, *in, o_.from);
      if (!snap) return Report(snap.error());
      from = (*snap)["id"];
    }
    // The new name as given (CloneInstance, for the page, would make "NEW (2)").
    if (auto st = CheckNameFree(s, base::TrimSpace(o_.target)); !st) return Report(st.error());
    // A failed name check stops the command before anything is made; otherwise made starts the
    // clone when --start was given.
    return made(CallAndWait(s, "CloneInstance", Json::array({id, o_.target, from})));
  }
  // Only restore and export reach this point, and both need the snapshot resolved first.
  auto snap = resolveSnapshot(s, *in, o_.snapshot);
  if (!snap) return Report(snap.error());
  const std::string snapID = (*snap)["id"];
  if (restore_->parsed()) {
    if (auto r = callShowing(s, "RestoreSnapshot", Json::array({id, snapID}), id, name); !r)
      return Report(r.error());
    std::printf("%s: restored to %s (%s)\n", name.c_str(), shortID(*snap).c_str(),
                whenText(*snap).c_str());
    return kExitOK;
  }
  // Export is the only command left here. The file path is made absolute and printed on success,
  // so the user sees where the archive went.
  const std::string file = absolute(o_.file);
  if (auto r = callShowing(s, "ExportSnapshot", Json::array({id, snapID, file}), id, name); !r)
    return Report(r.error());
  std::printf("%s\n", file.c_str());
  return kExitOK;
}

}  // namespace kelvarion::cli
