// engine_start [ROUNDS]: how the PostgreSQL adapter's start and initialisation compare with
// PostgreSQL's own tools, on the 16.4 build of the engine mirror (scripts/engine-mirror).
//
//   start: the adapter's Start plus polling IsRunning until it holds, against
//          "pg_ctl start -w" on the same cluster;
//   init:  the adapter's Initialize on a fresh folder, against plain "initdb" with the
//          same arguments.
//
// The two sides alternate (and swap which goes first) for ROUNDS rounds (default 10); the
// program prints each round and the median of the per-round ratios adapter / tool.
// PostgreSQL refuses to run as root: run this as an ordinary user.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "engines/env.h"
#include "engines/postgres/postgres.h"
#include "process/process.h"
#include "support/engine_mirror.h"
#include "bench.h"

namespace {

using kelvarion::bench::Clock;
using kelvarion::bench::Median;
using kelvarion::bench::Ms;

namespace fs = std::filesystem;
using namespace kelvarion;
using namespace std::chrono_literals;

constexpr const char* kVersion = "16.4";

void check(const base::Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().message().c_str());
    std::exit(1);
  }
}

struct Tools {
  std::string bin;
  base::Status run(const std::string& tool, std::vector<std::string> args) const {
    process::Output out =
        process::RunCapture(engines::Command(bin, bin + "/" + tool, std::move(args)));
    if (!out.Status)
      return base::Fail(base::Errorf("{}: {}\n{}", tool, out.Status.error().message(), out.Text));
    return base::Ok();
  }
};

// Runs `a` and `b` alternately, `a` first in even rounds, and reports the ratios a / b.
void compare(const char* title, int rounds, const std::function<double()>& a,
             const std::function<double()>& b) {
  std::vector<double> as, bs, ratios;
  std::printf("\n%s\n%5s %12s %12s %8s\n", title, "round", "adapter ms", "tool ms", "ratio");
  for (int r = 0; r < rounds; ++r) {
    double ta, tb;
    if (r % 2 == 0) {
      ta = a();
      tb = b();
    } else {
      tb = b();
      ta = a();
    }
    as.push_back(ta);
    bs.push_back(tb);
    ratios.push_back(ta / tb);
    std::printf("%5d %12.1f %12.1f %8.3f\n", r + 1, ta, tb, ta / tb);
  }
  std::printf("median %11.1f %12.1f %8.3f   (median of the per-round ratios)\n", Median(as),
              Median(bs), Median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (::geteuid() == 0) {
    std::fprintf(stderr,
                 "engine_start: PostgreSQL refuses to run as root; run as an ordinary user\n");
    return 1;
  }
  testing::EngineMirror mirror;
  if (!mirror.Present()) {
    std::fprintf(stderr, "engine_start: no engine mirror at %s (run scripts/engine-mirror)\n",
                 mirror.root().c_str());
    return 1;
  }
  testing::EngineSandbox box;
  auto engine = mirror.Unpack(domain::kPostgreSQL, kVersion, box.EnginesRoot());
  if (!engine) {
    std::fprintf(stderr, "engine_start: %s\n", engine.error().message().c_str());
    return 1;
  }
  const Tools tools{(*engine / "bin").string()};
  const engines::postgres::Adapter pg;
  std::printf("PostgreSQL %s from %s, %d rounds\n", kVersion, mirror.root().c_str(), rounds);

  // --- start: one cluster, started and stopped by both sides in turn.
  domain::Instance in = box.NewInstance(domain::kPostgreSQL, kVersion, "bench");
  check(pg.Initialize(in), "initialize");
  const std::string conf = in.ConfigDir + "/postgresql.conf";
  // The adapter's role task runs for a moment after each start; it must end before the
  // next timing, and the server must be fully down.
  const auto roleTaskDone = [] { std::this_thread::sleep_for(1500ms); };
  const auto down = [&] {
    while (pg.IsRunning(in)) std::this_thread::sleep_for(50ms);
  };
  const auto adapterStart = [&] {
    const auto t0 = Clock::now();
    auto handle = pg.Start(in);
    if (!handle) check(base::Fail(handle.error()), "start");
    while (!pg.IsRunning(in)) {
    }
    const double ms = Ms(Clock::now() - t0);
    domain::Instance running = in;
    running.PID = handle->PID;
    roleTaskDone();
    check(pg.Stop(running), "stop");
    down();
    return ms;
  };
  const auto toolStart = [&] {
    const auto t0 = Clock::now();
    check(tools.run("pg_ctl", {"start", "-w", "-D", in.DataDir, "-o", "-c config_file=" + conf,
                               "-l", in.LogDir + "/pg_ctl.log"}),
          "pg_ctl start");
    const double ms = Ms(Clock::now() - t0);
    check(tools.run("pg_ctl", {"stop", "-D", in.DataDir, "-m", "fast", "-w"}), "pg_ctl stop");
    down();
    return ms;
  };
  compare("start until it answers: adapter Start + IsRunning polling vs pg_ctl start -w", rounds,
          adapterStart, toolStart);

  // --- init: a fresh folder each time.
  int n = 0;
  const auto adapterInit = [&] {
    domain::Instance fresh = box.NewInstance(domain::kPostgreSQL, kVersion, "init");
    const auto t0 = Clock::now();
    check(pg.Initialize(fresh), "initialize");
    const double ms = Ms(Clock::now() - t0);
    fs::remove_all(fs::path(fresh.DataDir).parent_path());
    return ms;
  };
  const auto toolInit = [&] {
    const fs::path dir = box.root() / ("initdb-" + std::to_string(n++));
    const auto t0 = Clock::now();
    check(tools.run("initdb", {"-D", dir.string(), "-U", "postgres", "-A", "trust",
                               "--encoding=UTF8", "--no-locale"}),
          "initdb");
    const double ms = Ms(Clock::now() - t0);
    fs::remove_all(dir);
    return ms;
  };
  compare("initialise a cluster: adapter Initialize vs plain initdb", rounds, adapterInit,
          toolInit);
  return 0;
}
