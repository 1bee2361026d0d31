// snapshot [GIB [ROUNDS]]: a snapshot saved and restored, against a plain copy of the same
// data folder, for a PostgreSQL instance (the engine mirror's first version) holding about
// GIB GiB (default 1) of table data.
//
// Each of ROUNDS rounds (default 3) times, in turns: `cp -a` of the stopped instance's data
// folder, SaveSnapshot and RestoreSnapshot of the stopped instance (each returns once its
// copy is in place; the flush to the disk goes on after it, and waiting for it is outside
// the timing, as for the plain copy), and `cp -a` followed by `sync -f`. It prints the
// medians and the ratios save / cp and restore / cp; then once a save of the running
// instance (its stop, the copy and its start again).
//
// The data root is a fresh folder on this machine's file system. Run as root, the program
// runs the same again on a loop-mounted XFS image with shared extents (mkfs.xfs -m
// reflink=1), where the copies are FICLONE copies and the comparison is
// `cp -a --reflink=always`; as root the measuring itself runs as the user named by
// --user=NAME (default kelvarion-test: PostgreSQL refuses root). Without root the XFS part is
// skipped.
#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "engines/env.h"
#include "manager/manager.h"
#include "mirror_manager.h"
#include "paths/paths.h"
#include "process/process.h"
#include "support/engine_mirror.h"

namespace {

using kelvarion::bench::Clock;
using kelvarion::bench::Median;
using kelvarion::bench::Ms;
using namespace kelvarion;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
  std::exit(1);
}

void run(const std::string& exe, std::vector<std::string> args) {
  process::Output out = process::RunCapture({exe, std::move(args), process::Environ(), ""});
  if (!out.Status) die(exe + "\n" + out.Text, out.Status.error());
}

double timed(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return Ms(Clock::now() - t0);
}

// The measuring, in `root` (absent or empty) as the user this runs as.
void measure(const std::string& root, double gib, int rounds, bool reflink) {
  fs::create_directories(root);
  ::setenv("KELVARION_DATA_DIR", (fs::path(root) / "data").c_str(), 1);
  testing::EngineMirror mirror;
  if (!mirror.Present()) die("engine mirror", base::Error("missing; run scripts/engine-mirror"));
  auto m = bench::ManagerOnMirror(mirror.root().string(), (fs::path(root) / "config").string());
  if (!m) die("manager", m.error());
  const std::string version = bench::MirrorVersions(**m, "postgresql").front();
  auto created = (*m)->CreateInstance({"bench", "postgresql", version, 0, {}});
  if (!created) die("create", created.error());
  for (int i = 0; i < 2400 && (*m)->GetInstance(created->ID)->Status == "downloading"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string id = created->ID;
  if (auto st = (*m)->StartInstance(id); !st) die("start", st.error());
  const domain::Instance in = (*m)->GetInstance(id).value();
  const std::string bin = paths::EnginePath("postgresql", version) + "/bin";
  // About 400 bytes a row on disk.
  const long rows = static_cast<long>(gib * 1024 * 1024 * 1024 / 400);
  std::fprintf(stderr, "filling %.1f GiB (%ld rows)...\n", gib, rows);
  process::Command fill = engines::Command(
      bin, bin + "/psql",
      {"-h", "127.0.0.1", "-p", std::to_string(in.Port), "-U", "postgres", "-XAtqc",
       fmt::format("CREATE TABLE big AS SELECT g, repeat(md5(g::text), 10) AS v FROM "
                   "generate_series(1, {}) g; CHECKPOINT; "
                   "SELECT pg_size_pretty(pg_database_size('postgres'))",
                   rows)});
  fill.Env.push_back("PGPASSWORD=" + in.Password);  // the client's variable, not its argv
  process::Output out = process::RunCapture(fill);
  if (!out.Status) die("fill\n" + out.Text, out.Status.error());
  std::printf("\n%s file system: database %s", reflink ? "XFS (reflink)" : "this machine's",
              out.Text.c_str());
  if (auto st = (*m)->StopInstance(id); !st) die("stop", st.error());

  const std::string copy = root + "/cp-copy";
  const std::vector<std::string> cpArgs =
      reflink ? std::vector<std::string>{"-a", "--reflink=always", in.DataDir, copy}
              : std::vector<std::string>{"-a", in.DataDir, copy};
  // Between two measured steps, outside the timing: the flushes and removals that a save
  // and a restore leave running once they return are done (their marks and the replaced
  // data are gone) and nothing is left unwritten, so that no step pays for the one before it.
  const auto busy = [&] {
    for (const char* side : {".unsynced", ".previous", ".previous.discard"})
      if (fs::exists(in.DataDir + side)) return true;
    std::error_code ec;
    for (const auto& snap : fs::directory_iterator(paths::SnapshotsPath(id), ec))
      if (fs::exists(snap.path() / "unsynced")) return true;
    return false;
  };
  const auto settle = [&] {
    for (int i = 0; i < 6000 && busy(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    run("/bin/sync", {"-f", root});
  };
  std::vector<double> cp, cpSync, save, restore;
  for (int r = 0; r < rounds; ++r) {
    settle();
    cp.push_back(timed([&] { run("/bin/cp", cpArgs); }));
    fs::remove_all(copy);
    settle();
    std::string snapshot;
    save.push_back(timed([&] {
      auto s = (*m)->SaveSnapshot(id, "");
      if (!s) die("save", s.error());
      snapshot = s->ID;
    }));
    settle();
    restore.push_back(timed([&] {
      if (auto st = (*m)->RestoreSnapshot(id, snapshot); !st) die("restore", st.error());
    }));
    if (auto st = (*m)->DeleteSnapshot(id, snapshot); !st) die("delete", st.error());
    settle();
    cpSync.push_back(timed([&] {
      run("/bin/cp", cpArgs);
      run("/bin/sync", {"-f", copy});
    }));
    fs::remove_all(copy);
    std::printf("round %d: cp %.0f ms, save %.0f ms, restore %.0f ms, cp+sync %.0f ms\n", r + 1,
                cp.back(), save.back(), restore.back(), cpSync.back());
  }
  const double c = Median(cp), s = Median(save), rs = Median(restore), cs = Median(cpSync);
  std::printf("median: %s %.0f ms, cp + sync %.0f ms, save %.0f ms, restore %.0f ms\n",
              reflink ? "cp -a --reflink=always" : "cp -a", c, cs, s, rs);
  std::printf(
      "ratios: save / cp %.2f, restore / cp %.2f, (save + restore) / (2 cp) %.2f; "
      "against cp + sync: %.2f, %.2f\n",
      s / c, rs / c, (s + rs) / (2 * c), s / cs, rs / cs);

  if (auto st = (*m)->StartInstance(id); !st) die("start", st.error());
  std::string snapshot;
  const double running = timed([&] {
    auto snap = (*m)->SaveSnapshot(id, "");
    if (!snap) die("save", snap.error());
    snapshot = snap->ID;
  });
  std::printf("save of the running instance (stop, copy, start): %.0f ms\n", running);
  (void)(*m)->DeleteSnapshot(id, snapshot);
  (void)(*m)->DeleteInstance(id);
  (*m)->Close();
}

// As root: the run on this file system and on an XFS image, each as `user`.
int asRoot(const char* self, const std::string& user, double gib, int rounds) {
  const passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) die("user " + user, base::Error("no such user"));
  const auto as = [&](const std::string& root, bool reflink) {
    fs::create_directories(root);
    fs::permissions(root, fs::perms::all);
    std::vector<std::string> args{"--reuid=" + user,
                                  "--regid=" + std::to_string(pw->pw_gid),
                                  "--init-groups",
                                  "--",
                                  "env",
                                  "HOME=" + std::string(pw->pw_dir),
                                  self,
                                  "--root=" + root};
    if (reflink) args.push_back("--reflink");
    args.push_back(std::to_string(gib));
    args.push_back(std::to_string(rounds));
    process::Command cmd{"/usr/bin/setpriv", args, process::Environ(), ""};
    const process::Output out = process::RunCapture(cmd);
    std::fputs(out.Text.c_str(), stdout);
    std::fflush(stdout);
    if (!out.Status) die("measuring as " + user, out.Status.error());
  };
  const std::string base =
      fs::temp_directory_path() / ("kelvarion-bench-snapshot-" + std::to_string(::getpid()));
  as(base + "/here", false);
  std::error_code ec;
  fs::remove_all(base + "/here", ec);

  const std::string image = base + "/xfs.img", mnt = base + "/xfs";
  fs::create_directories(mnt);
  const auto size = static_cast<long>(gib * 4 + 2) << 30;
  run("/usr/bin/truncate", {"-s", std::to_string(size), image});
  run("/usr/sbin/mkfs.xfs", {"-q", "-m", "reflink=1", image});
  run("/usr/bin/mount", {"-o", "loop", image, mnt});
  ::chown(mnt.c_str(), pw->pw_uid, pw->pw_gid);
  as(mnt + "/root", true);
  run("/usr/bin/umount", {mnt});
  fs::remove_all(base, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, also into a pipe
  std::string root, user = "kelvarion-test";
  bool reflink = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--root=")) {
      root = a.substr(7);
    } else if (a.starts_with("--user=")) {
      user = a.substr(7);
    } else if (a == "--reflink") {
      reflink = true;
    } else {
      rest.push_back(a);
    }
  }
  const double gib = rest.size() > 0 ? std::atof(rest[0].c_str()) : 1.0;
  const int rounds = rest.size() > 1 ? std::atoi(rest[1].c_str()) : 3;
  if (root.empty() && ::geteuid() == 0) return asRoot(argv[0], user, gib, rounds);
  if (root.empty()) {
    root = fs::temp_directory_path() / ("kelvarion-bench-snapshot-" + std::to_string(::getpid()));
    std::printf("not root: the XFS (reflink) part is skipped\n");
  }
  measure(root, gib, rounds, reflink);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
