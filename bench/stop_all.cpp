// Benchmark: stopping every running instance at once against stopping one.
//
// Starts N instances of one engine from the engine mirror, then, per round, times one
// StopInstance and one StopAllWithResults over all N (restarting in between). Stops run in
// parallel, so the whole should cost about what one costs: target ratio ≤ 1.5.
//
// For Redis it then times the engine alone, as the floor of that ratio on this machine: the
// same servers started straight from their configuration, each stopped by SHUTDOWN NOSAVE
// on a connection of its own and waited for until its process is gone; no manager, store
// or identification. A server's own exit takes processor time, so with fewer processors
// than servers the exits queue, whoever stops them.
//
// Usage: stop_all [ENGINE [COUNT [ROUNDS]]]   (default: redis 8 3; postgresql needs a
// non-root user). The engines come from KELVARION_ENGINE_MIRROR
// (default ~/.cache/kelvarion/engine-mirror).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "bench.h"
#include "engines/env.h"
#include "engines/redis/redis.h"
#include "manager/manager.h"
#include "mirror_manager.h"
#include "process/process.h"
#include "process/procfs.h"

namespace {

using kelvarion::bench::Clock;
using kelvarion::bench::Median;
using kelvarion::bench::Ms;

namespace fs = std::filesystem;
using namespace kelvarion;
using namespace std::chrono_literals;

// A Redis server started by this program, known by a descriptor of its process.
struct Bare {
  process::Command cmd;
  int port = 0;
  base::Fd pidfd;

  bool start() {
    auto pid = process::Launch(cmd);
    if (!pid) return false;
    pidfd = base::Fd(process::procfs::PidfdOpen(*pid));
    for (int i = 0; i < 2000; ++i) {
      if (engines::redis::Exchange(port, "*1\r\n$4\r\nPING\r\n").value_or("").starts_with("+PONG"))
        return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Asks it to shut down and waits until its process has ended.
  void stop() {
    (void)engines::redis::Exchange(port, "*2\r\n$8\r\nSHUTDOWN\r\n$6\r\nNOSAVE\r\n");
    pollfd p{pidfd.get(), POLLIN, 0};
    if (pidfd.valid()) (void)::poll(&p, 1, 10000);
    pidfd.reset();
  }
};

// The engine alone over the instances' servers: per round one stop, then all at once.
int engineAlone(manager::Manager& m, const std::vector<std::string>& ids, int rounds) {
  std::vector<Bare> servers;
  for (const std::string& id : ids) {
    auto in = m.GetInstance(id);
    auto bin = engines::Installations().BinFolder(domain::kRedis, in->Version);
    if (!bin) return 1;
    process::Command cmd =
        engines::Command(*bin, *bin + "/redis-server", {engines::redis::ConfigArgument(*in)});
    cmd.Dir = in->DataDir;
    servers.push_back({std::move(cmd), in->Port, {}});
  }
  // Every server this started is stopped again, however the run ends.
  const auto fail = [&] {
    for (Bare& s : servers) {
      if (s.pidfd.valid()) s.stop();
    }
    std::fprintf(stderr, "engine alone: a server did not start\n");
    return 1;
  };
  std::vector<double> one, all, ratios;
  for (int r = 0; r < rounds; ++r) {
    for (Bare& s : servers) {
      if (!s.pidfd.valid() && !s.start()) return fail();
    }
    auto t0 = Clock::now();
    servers.front().stop();
    one.push_back(Ms(Clock::now() - t0));
    if (!servers.front().start()) return fail();
    t0 = Clock::now();
    std::vector<std::jthread> stops;
    for (Bare& s : servers) stops.emplace_back([&s] { s.stop(); });
    stops.clear();  // joins
    all.push_back(Ms(Clock::now() - t0));
    ratios.push_back(all.back() / one.back());
  }
  std::printf(
      "redis x%zu, the engine alone: median one %.1f ms, median all %.1f ms, median "
      "ratio %.2f (the floor on %u processors)\n",
      servers.size(), Median(one), Median(all), Median(ratios),
      std::thread::hardware_concurrency());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string engine = argc > 1 ? argv[1] : "redis";
  const int count = argc > 2 ? std::stoi(argv[2]) : 8;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
  std::string mirror = base::Getenv("KELVARION_ENGINE_MIRROR");
  if (mirror.empty()) mirror = base::Getenv("HOME") + "/.cache/kelvarion/engine-mirror";
  const fs::path root =
      fs::temp_directory_path() / ("kelvarion-bench-stop-" + std::to_string(::getpid()));
  ::setenv("KELVARION_DATA_DIR", root.c_str(), 1);

  auto made = bench::ManagerOnMirror(mirror, (root / "config").string());
  if (!made) {
    std::fprintf(stderr, "manager: %s\n", made.error().message().c_str());
    return 1;
  }
  manager::Manager& m = **made;
  const std::vector<std::string> versions = bench::MirrorVersions(m, engine);
  if (versions.empty()) {
    std::fprintf(stderr, "no %s in the engine mirror at %s\n", engine.c_str(), mirror.c_str());
    return 1;
  }
  const std::string& version = versions.front();

  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    auto in = m.CreateInstance({"", engine, version, 0});
    if (!in) {
      std::fprintf(stderr, "create: %s\n", in.error().message().c_str());
      return 1;
    }
    ids.push_back(in->ID);
  }
  for (const auto& id : ids) {
    while (m.GetInstance(id)->Status == "downloading")
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::vector<double> one, all, ratios;
  int status = 0;
  for (int r = 0; r < rounds && status == 0; ++r) {
    if (auto st = m.StartAll(); !st) {
      std::fprintf(stderr, "start: %s\n", st.error().message().c_str());
      status = 1;
      break;
    }
    auto t0 = Clock::now();
    (void)m.StopInstance(ids.front());
    one.push_back(Ms(Clock::now() - t0));
    (void)m.StartInstance(ids.front());
    t0 = Clock::now();
    auto res = m.StopAllWithResults();
    all.push_back(Ms(Clock::now() - t0));
    if (!res.status || static_cast<int>(res.results.size()) != count) {
      std::fprintf(stderr, "stop-all: %zu results\n", res.results.size());
      status = 1;
    }
    ratios.push_back(all.back() / one.back());
    std::printf("round %d: one %.1f ms, all %d %.1f ms, ratio %.2f\n", r + 1, one.back(), count,
                all.back(), ratios.back());
  }
  if (status == 0) {
    std::printf(
        "%s x%d: median one %.1f ms, median all %.1f ms, median ratio %.2f (target <= 1.5)\n",
        engine.c_str(), count, Median(one), Median(all), Median(ratios));
  }
  (void)m.StopAllWithResults();
  if (status == 0 && engine == "redis") status = engineAlone(m, ids, rounds);
  m.Close();
  fs::remove_all(root);
  return status;
}
