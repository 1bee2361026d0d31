// Benchmark: stopping every running instance at once against stopping one.
//
// Starts N instances of one engine from the engine mirror, then, per round, times one
// StopInstance and one StopAllWithResults over all N (restarting in between). Stops run in
// parallel, so the whole should cost about what one costs: target ratio ≤ 1.5.
//
// Usage: stop_all [ENGINE [COUNT [ROUNDS]]]   (default: redis 8 3; postgresql needs a
// non-root user). The engines come from KELVARION_ENGINE_MIRROR
// (default ~/.cache/kelvarion/engine-mirror).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "manager/manager.h"
#include "bench.h"

namespace {

using kelvarion::bench::Clock;
using kelvarion::bench::Median;
using kelvarion::bench::Ms;

namespace fs = std::filesystem;
using namespace kelvarion;
}  // namespace

int main(int argc, char** argv) {
  const std::string engine = argc > 1 ? argv[1] : "redis";
  const int count = argc > 2 ? std::stoi(argv[2]) : 8;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
  std::string mirror = base::Getenv("KELVARION_ENGINE_MIRROR");
  if (mirror.empty()) mirror = base::Getenv("HOME") + "/.cache/kelvarion/engine-mirror";
  const fs::path root = fs::temp_directory_path() / ("kelvarion-bench-stop-" + std::to_string(::getpid()));
  ::setenv("KELVARION_DATA_DIR", root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

  manager::Deps deps = manager::DefaultDeps();
  const std::string manifestURL = "file://" + mirror + "/manifest.json";
  deps.fetchManifest = [manifestURL](const std::string&) { return manifest::FetchFrom(manifestURL, ""); };
  auto made = manager::Manager::New(nullptr, deps);
  if (!made) {
    std::fprintf(stderr, "manager: %s\n", made.error().message().c_str());
    return 1;
  }
  manager::Manager& m = **made;
  // Wait for the mirror's manifest to replace the built-in one; engines installed on the
  // machine are listed too, so the first version of the mirror's is taken.
  std::string version;
  for (int i = 0; i < 200 && version.empty(); ++i) {
    const manifest::ManifestPtr held = m.CurrentManifest();
    for (const std::string& v : m.AvailableVersions(engine).value_or(std::vector<std::string>{})) {
      auto entry = held->LookupPlatformEntry(engine, v);
      if (entry && entry->URL.starts_with("file://")) {
        version = v;
        break;
      }
    }
    if (version.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (version.empty()) {
    std::fprintf(stderr, "no %s in the engine mirror at %s\n", engine.c_str(), mirror.c_str());
    return 1;
  }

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
    while (m.GetInstance(id)->Status == "downloading") std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
    std::printf("round %d: one %.1f ms, all %d %.1f ms, ratio %.2f\n", r + 1, one.back(), count, all.back(),
                ratios.back());
  }
  if (status == 0) {
    std::printf("%s x%d: median one %.1f ms, median all %.1f ms, median ratio %.2f (target <= 1.5)\n",
                engine.c_str(), count, Median(one), Median(all), Median(ratios));
  }
  (void)m.StopAllWithResults();
  m.Close();
  fs::remove_all(root);
  return status;
}
