// engine_start [ROUNDS [FIGURE]]: how the adapters' start, initialisation and creation
// compare with the engines' own tools, on the builds of the engine mirror
// (scripts/engine-mirror): PostgreSQL 16.4 and the mirror's first MariaDB.
//
//   start:  the adapter's Start plus polling IsRunning until it holds, against
//           "pg_ctl start -w" on the same cluster;
//   init:   the adapter's Initialize on a fresh folder (a copy of the version's template
//           once the first has made it), against plain "initdb" with the same arguments;
//   create: a new instance with the engine present (its version's template made by an
//           earlier creation), through the manager: CreateInstance, then StartInstance until
//           it returns with the server answering, against "initdb" + "pg_ctl start -w" on a
//           fresh folder, and for MariaDB against "mariadb-install-db" + the server started
//           until it answers.
//
// The two sides alternate (and swap which goes first) for ROUNDS rounds (default 10); the
// program prints each round and the median of the per-round ratios adapter / tool. FIGURE
// (start, init or create) runs that one only. PostgreSQL refuses to run as root: run this
// as an ordinary user.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "bench.h"
#include "engines/env.h"
#include "engines/mariadb/mariadb.h"
#include "engines/postgres/postgres.h"
#include "engines/support.h"
#include "manager/manager.h"
#include "mirror_manager.h"
#include "ports/ports.h"
#include "process/process.h"
#include "support/engine_mirror.h"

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

// Polls until `answers` holds, every millisecond (a tighter loop would take a processor
// from the starting server); fails the run after 60 s.
void awaitAnswer(const std::function<bool()>& answers, const char* what) {
  const auto until = Clock::now() + 60s;
  while (!answers()) {
    if (Clock::now() > until) check(base::Fail("no answer within 60 s"), what);
    std::this_thread::sleep_for(1ms);
  }
}

// Times a new instance through the manager, as the page and the command line make one:
// CreateInstance (its creation job runs until the instance is "stopped"), then StartInstance,
// which returns once the server answers. Then stops it (after `settle`, for work the start
// leaves running) and deletes it.
double managerCreate(manager::Manager& m, const std::string& engine, const std::string& version,
                     std::chrono::milliseconds settle) {
  const auto t0 = Clock::now();
  auto in = m.CreateInstance({"", engine, version, 0});
  if (!in) check(base::Fail(in.error()), "create");
  awaitAnswer(
      [&] {
        auto now = m.GetInstance(in->ID);
        if (now && now->Status == domain::kStatusError)
          check(base::Fail("creation failed: " + now->LastError), "create");
        return now && now->Status == domain::kStatusStopped;
      },
      "create");
  check(m.StartInstance(in->ID), "start");
  const double ms = Ms(Clock::now() - t0);
  std::this_thread::sleep_for(settle);
  check(m.StopInstance(in->ID), "stop");
  check(m.DeleteInstance(in->ID), "delete");
  return ms;
}

void createPostgres(manager::Manager& m, const testing::EngineSandbox& box, const Tools& tools,
                    int rounds) {
  // The version's template is made by the first creation, which pays as ever.
  managerCreate(m, domain::kPostgreSQL, kVersion, 1500ms);
  const auto toolCreate = [&] {
    domain::Instance in = box.NewInstance(domain::kPostgreSQL, kVersion, "tools");
    const auto t0 = Clock::now();
    check(tools.run("initdb", {"-D", in.DataDir, "-U", "postgres", "-A", "trust", "--encoding=UTF8",
                               "--no-locale"}),
          "initdb");
    check(tools.run("pg_ctl", {"start", "-w", "-D", in.DataDir, "-o",
                               fmt::format("-c port={} -c listen_addresses=127.0.0.1 "
                                           "-c unix_socket_directories=''",
                                           in.Port),
                               "-l", in.DataDir + "/pg_ctl.log"}),
          "pg_ctl start");
    const double ms = Ms(Clock::now() - t0);
    check(tools.run("pg_ctl", {"stop", "-D", in.DataDir, "-m", "fast", "-w"}), "pg_ctl stop");
    fs::remove_all(fs::path(in.DataDir).parent_path());
    return ms;
  };
  compare(
      "PostgreSQL: create until it answers: CreateInstance + StartInstance vs initdb + "
      "pg_ctl start -w",
      rounds, [&] { return managerCreate(m, domain::kPostgreSQL, kVersion, 1500ms); }, toolCreate);
}

void createMariaDB(manager::Manager& m, const testing::EngineMirror& mirror,
                   const testing::EngineSandbox& box, int rounds) {
  const auto versions = mirror.Versions(domain::kMariaDB);
  if (versions.empty()) return;
  const std::string version = versions.front();
  auto engine = mirror.Unpack(domain::kMariaDB, version, box.EnginesRoot());
  if (!engine) check(base::Fail(engine.error()), "unpack mariadb");
  const engines::mariadb::Adapter maria;
  const std::string bin = (*engine / "bin").string();
  std::printf("\nMariaDB %s\n", version.c_str());
  managerCreate(m, domain::kMariaDB, version, 0ms);
  const auto toolCreate = [&] {
    domain::Instance in = box.NewInstance(domain::kMariaDB, version, "tools");
    check(maria.WriteConfig(in), "write my.cnf");
    const std::string cnf = in.ConfigDir + "/my.cnf";
    process::Command install =
        engines::Command(bin, bin + "/mariadb-install-db",
                         {"--defaults-file=" + cnf, "--auth-root-authentication-method=normal"});
    process::Command server = engines::Command(bin, bin + "/mariadbd", {"--defaults-file=" + cnf});
    const auto t0 = Clock::now();
    process::Output out = process::RunCapture(install);
    if (!out.Status) check(base::Fail(base::Errorf("install: {}", out.Text)), "mariadb-install-db");
    auto pid = process::Launch(server);
    if (!pid) check(base::Fail(pid.error()), "mariadbd");
    awaitAnswer([&] { return ports::TCPProbe(in.Port, 300ms); }, "mariadbd");
    const double ms = Ms(Clock::now() - t0);
    in.PID = *pid;
    check(maria.Stop(in), "stop");
    fs::remove_all(fs::path(in.DataDir).parent_path());
    return ms;
  };
  compare(
      "MariaDB: create until it answers: CreateInstance + StartInstance vs "
      "mariadb-install-db + mariadbd",
      rounds, [&] { return managerCreate(m, domain::kMariaDB, version, 0ms); }, toolCreate);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string only = argc > 2 ? argv[2] : "";
  const auto wanted = [&](const char* figure) { return only.empty() || only == figure; };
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

  if (wanted("create")) {
    auto made = bench::ManagerOnMirror(mirror.root().string(), (box.root() / "config").string());
    if (!made) check(base::Fail(made.error()), "manager");
    std::shared_ptr<manager::Manager> m = *made;
    createPostgres(*m, box, tools, rounds);
    createMariaDB(*m, mirror, box, rounds);
    m->Close();
  }
  if (!wanted("start") && !wanted("init")) return 0;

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
  if (wanted("start"))
    compare("start until it answers: adapter Start + IsRunning polling vs pg_ctl start -w", rounds,
            adapterStart, toolStart);
  if (!wanted("init")) return 0;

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
