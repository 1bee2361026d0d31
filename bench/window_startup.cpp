// Benchmark: the desktop window's start and its memory.
//
// Starts the real `kelvarion` on a virtual display with a session bus of its own, a few
// times, and measures the time from the launch to the window on screen and to the page's
// first paint (the first frame that shows more than one flat colour). With
// the page loaded, it adds up the resident (RSS) and proportional (PSS) memory of the
// program and every process it started (WebKit's network and web processes, the
// sandbox's helpers).
//
// Usage: window_startup [RUNS]   (default 5; a built `kelvarion` beside this program's
// folder: <build>/src/kelvarion)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/test_support.h"
#include "window/harness.h"
#include "bench.h"

namespace {

using kelvarion::bench::Clock;
using kelvarion::bench::Median;
using kelvarion::bench::Ms;

using namespace kelvarion::testing;
struct Memory {
  long rssKiB = 0, pssKiB = 0;
};

Memory memoryOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory m;
  std::string line;
  while (std::getline(in, line)) {  // "Rss:   12345 kB"; the first line names the range
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    if (!(fields >> key >> value)) continue;
    if (key == "Rss:") m.rssKiB = value;
    if (key == "Pss:") m.pssKiB = value;
  }
  return m;
}

std::string nameOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The process and all its descendants.
std::vector<pid_t> treeOf(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children.emplace(ppid, std::stoi(n));
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i) {
    auto [a, b] = children.equal_range(out[i]);
    for (auto it = a; it != b; ++it) out.push_back(it->second);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string exe = (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "src" /
                           "kelvarion")
                              .string();
  TempDir dir;
  VirtualDisplay display;
  XClient x(display.name());
  std::vector<double> mapped, painted;
  for (int run = 0; run < runs; ++run) {
    const std::filesystem::path root = dir / ("run" + std::to_string(run));
    for (const char* d : {"data", "home", "cache", "config", "xdg-data", "rt"}) {
      std::filesystem::create_directories(root / d);
    }
    std::filesystem::permissions(root / "rt", std::filesystem::perms::owner_all);
    SessionBus bus(root);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "HOME=" + (root / "home").string(),
                                    "DISPLAY=" + display.name(),
                                    "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                                    "XDG_RUNTIME_DIR=" + (root / "rt").string(),
                                    "XDG_CACHE_HOME=" + (root / "cache").string(),
                                    "XDG_CONFIG_HOME=" + (root / "config").string(),
                                    "XDG_DATA_HOME=" + (root / "xdg-data").string(),
                                    "KELVARION_DATA_DIR=" + (root / "data").string(),
                                    "KELVARION_MANIFEST_URL=file:///nonexistent/manifest.json",
                                    "NO_AT_BRIDGE=1"};
    if (const char* v = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) {
      env.push_back(std::string("WEBKIT_DISABLE_COMPOSITING_MODE=") + v);
    }

    const auto start = Clock::now();
    Child app({exe}, env);
    XWindow w = 0;
    Clock::time_point shown{}, paint{};
    WaitFor(
        [&] {
          if (w == 0) {
            auto found = x.Windows("Kelvarion", true);
            if (found.empty()) return false;
            w = found.front();
            shown = Clock::now();
          }
          // Drawn: more than one flat colour (the background alone is flat).
          const Picture p = x.Capture(x.Geometry(w));
          if (p.CountUnlike(p.At(0, 0)) < 200) return false;
          paint = Clock::now();
          return true;
        },
        std::chrono::seconds(30));
    if (paint == Clock::time_point{}) {
      std::fprintf(stderr, "run %d: the page never painted\n", run);
      return 1;
    }
    mapped.push_back(Ms(shown - start));
    painted.push_back(Ms(paint - start));
    std::printf("run %d: window shown %.0f ms, first paint %.0f ms\n", run, mapped.back(), painted.back());

    if (run == runs - 1) {
      std::this_thread::sleep_for(std::chrono::seconds(3));  // let the page settle
      Memory total;
      for (pid_t pid : treeOf(app.pid())) {
        const Memory m = memoryOf(pid);
        std::printf("  %-24s pid %-7d RSS %7.1f MB  PSS %7.1f MB\n", nameOf(pid).c_str(), pid, m.rssKiB / 1024.0,
                    m.pssKiB / 1024.0);
        total.rssKiB += m.rssKiB;
        total.pssKiB += m.pssKiB;
      }
      std::printf("  %-36s RSS %7.1f MB  PSS %7.1f MB\n", "total", total.rssKiB / 1024.0, total.pssKiB / 1024.0);
    }
    app.Signal(SIGTERM);
    app.Wait(std::chrono::seconds(20));
  }
  std::printf("median of %d: window shown %.0f ms, first paint %.0f ms\n", runs, Median(mapped), Median(painted));
  return 0;
}
