// Benchmark: the log view on a very large log folder.
//
// Fills an instance's log folder with about 1 GiB of server output (four files, so the
// tail crosses file boundaries), then times GetLogs(id, 200) and measures how much the
// resident memory grows. The log view must cost what the tail costs, not what the files
// weigh: target ≤ 5 ms median and ≤ 1 MB growth.
//
// Usage: logs_tail [GiB]   (default 1)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "manager/manager.h"
#include "paths/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvarion;

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

void fill(const fs::path& file, size_t bytes) {
  std::ofstream out(file, std::ios::binary);
  std::string block;
  for (int i = 0; block.size() < (1 << 20); ++i) {
    block += "2026-12-15 05:00:00.000 UTC [4242] LOG:  checkpoint complete: wrote " + std::to_string(i) +
             " buffers (0.1%); 0 WAL file(s) added\n";
  }
  for (size_t written = 0; written < bytes; written += block.size()) out << block;
}

}  // namespace

int main(int argc, char** argv) {
  const double gib = argc > 1 ? std::stod(argv[1]) : 1.0;
  const fs::path root = fs::temp_directory_path() / ("kelvarion-bench-logs-" + std::to_string(::getpid()));
  ::setenv("KELVARION_DATA_DIR", root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

  manager::Deps deps;  // no engines: the log view needs only the store and the files
  auto m = manager::Manager::New(nullptr, deps);
  if (!m) {
    std::fprintf(stderr, "manager: %s\n", m.error().message().c_str());
    return 1;
  }
  // A stored instance whose log folder we fill by hand.
  auto st = store::Store::Open(paths::AppDataRoot());
  domain::Instance in;
  in.ID = "bench";
  in.Name = "bench";
  in.Engine = "postgresql";
  in.Version = "16.4";
  in.Port = 5432;
  in.Status = "stopped";
  in.LogDir = (root / "instances" / "bench" / "logs").string();
  in.CreatedAt = base::Time::Now();
  (void)(*st)->SaveInstance(in);
  (*st)->Close();

  fs::create_directories(in.LogDir);
  const size_t total = static_cast<size_t>(gib * (1ull << 30));
  std::printf("writing %.2f GiB of logs...\n", gib);
  for (const char* name : {"a.log", "b.log", "c.log", "server.log"}) fill(fs::path(in.LogDir) / name, total / 4);

  (void)(*m)->GetLogs(in.ID, 200);  // warm the page cache for the tail
  const long before = residentKiB();
  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto text = (*m)->GetLogs(in.ID, 200);
    const auto t1 = std::chrono::steady_clock::now();
    if (!text || std::count(text->begin(), text->end(), '\n') != 199) {
      std::fprintf(stderr, "unexpected result\n");
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  const long after = residentKiB();
  std::sort(ms.begin(), ms.end());
  std::printf("GetLogs(id, 200) on %.2f GiB: median %.3f ms, max %.3f ms, RSS growth %ld KiB\n", gib,
              ms[ms.size() / 2], ms.back(), after - before);
  fs::remove_all(root);
  return 0;
}
