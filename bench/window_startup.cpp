// Benchmark: the desktop window's start and its memory, against the floor of its stack.
//
// Starts the real `kelvarion` and the floor program (`window_floor`: one GTK window with
// one WebKit view showing a small static page, WebKit's defaults) on a virtual display
// with a session bus of their own, in turns, a few times each. For every start it
// measures the time from the launch to the window on screen and to the page's first
// paint (the first frame that shows more than one flat colour), and, with the page
// loaded, adds up the resident (RSS) and proportional (PSS) memory of the program and
// every process it started (WebKit's network and web processes, the sandbox's helpers).
// The machine may be busy: only figures of the same run are compared, as medians and as
// the ratio Kelvarion / floor.
//
// Kelvarion runs with KELVARION_TRACE=1; its start-up steps are printed as a table of
// medians (milliseconds after the launch).
//
// Usage: window_startup [RUNS] [--floor=POLICY,...]
//   RUNS     starts of each program (default 5)
//   --floor  the floor's hardware-acceleration policies, each run as a floor of its own:
//            "default" (WebKit's own choice), "never", "always", "on-demand"
//            (default: "default,never")
// KELVARION_HARDWARE_ACCELERATION and WEBKIT_DISABLE_COMPOSITING_MODE are handed on to
// the programs when set. Built programs are found beside this one's folder:
// <build>/src/kelvarion and <build>/bench/window_floor.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "bench.h"
#include "support/test_support.h"
#include "window/harness.h"
#include "window_memory.h"

namespace {

using kelvarion::bench::Clock;
using kelvarion::bench::Median;
using kelvarion::bench::Ms;
using namespace kelvarion::bench;
using namespace kelvarion::testing;

constexpr auto kSettle = std::chrono::seconds(3);  // the page's own start-up work ends

struct Program {
  std::string label;  // in the tables
  std::vector<std::string> argv;
  std::string title;  // of its window
};

struct Sample {
  double shownMs = 0, paintMs = 0;
  Memory total, ui;
  std::vector<ProcessFigures> processes;
  std::vector<std::pair<std::string, double>> trace;  // step, ms after the launch
};

// "TRACE: <since start> <monotonic ms> <step>" lines, as ms after `launch`.
std::vector<std::pair<std::string, double>> readTrace(const std::filesystem::path& file,
                                                      Clock::time_point launch) {
  std::vector<std::pair<std::string, double>> steps;
  std::ifstream in(file);
  std::string line;
  const double launchMs =
      std::chrono::duration<double, std::milli>(launch.time_since_epoch()).count();
  while (std::getline(in, line)) {
    if (!line.starts_with("TRACE: ")) continue;
    std::istringstream fields(line.substr(7));
    double sinceStart = 0, monotonic = 0;
    std::string step;
    if (!(fields >> sinceStart >> monotonic)) continue;
    std::getline(fields >> std::ws, step);
    steps.emplace_back(step, monotonic - launchMs);
  }
  return steps;
}

std::optional<Sample> measure(const Program& program, const std::vector<std::string>& env,
                              const std::filesystem::path& dir, XClient& x) {
  Sample s;
  const auto start = Clock::now();
  ChildOptions options;
  options.stderrPath = (dir / "stderr.txt").string();
  Child app(program.argv, env, options);
  XWindow w = 0;
  Clock::time_point shown{}, paint{};
  WaitFor(
      [&] {
        if (w == 0) {
          auto found = x.Windows(program.title, true);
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
    std::fprintf(stderr, "%s: the page never painted (its output: %s)\n", program.label.c_str(),
                 (dir / "stderr.txt").c_str());
    return std::nullopt;
  }
  s.shownMs = Ms(shown - start);
  s.paintMs = Ms(paint - start);

  std::this_thread::sleep_for(kSettle);
  s.processes = FiguresOfTree(app.pid());
  for (const ProcessFigures& p : s.processes) {
    s.total.rssKiB += p.memory.rssKiB;
    s.total.pssKiB += p.memory.pssKiB;
  }
  s.ui = s.processes.front().memory;

  app.Signal(SIGTERM);
  app.Wait(std::chrono::seconds(20));
  // The next start must not share pages with what is left of this one.
  WaitGone(s.processes, std::chrono::seconds(10));
  s.trace = readTrace(dir / "stderr.txt", start);
  return s;
}

double mb(long kib) { return double(kib) / 1024.0; }

void printRun(int run, const Program& p, const Sample& s) {
  std::printf(
      "run %d %-18s window shown %5.0f ms  first paint %5.0f ms  RSS %6.1f MB  PSS %6.1f MB  (UI "
      "%5.1f MB)\n",
      run, p.label.c_str(), s.shownMs, s.paintMs, mb(s.total.rssKiB), mb(s.total.pssKiB),
      mb(s.ui.rssKiB));
}

void printProcesses(const Program& p, const Sample& s) {
  std::printf("\n%s, processes of its last start (started: ms after the program's own start):\n",
              p.label.c_str());
  for (const ProcessFigures& f : s.processes) {
    std::printf("  %-24s started %+6.0f ms  RSS %7.1f MB  PSS %7.1f MB\n", f.name.c_str(),
                f.startedMs, mb(f.memory.rssKiB), mb(f.memory.pssKiB));
  }
}

// Median of each step over the runs, in the order of the last run.
void printTrace(const std::vector<Sample>& samples) {
  std::map<std::string, std::vector<double>> byStep;
  for (const Sample& s : samples) {
    for (const auto& [step, ms] : s.trace) byStep[step].push_back(ms);
  }
  std::vector<std::pair<double, std::string>> rows;
  for (const auto& [step, values] : byStep) rows.emplace_back(Median(values), step);
  std::vector<double> shown, paint;
  for (const Sample& s : samples) {
    shown.push_back(s.shownMs);
    paint.push_back(s.paintMs);
  }
  rows.emplace_back(Median(shown), "window seen on screen (bench)");
  rows.emplace_back(Median(paint), "first paint seen on screen (bench)");
  std::ranges::sort(rows);
  std::printf("\nKelvarion start-up trace, median of %zu starts (ms after the launch):\n",
              samples.size());
  for (const auto& [ms, step] : rows) std::printf("  %7.0f  %s\n", ms, step.c_str());
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<std::string> floors = {"default", "never"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--floor=")) {
      floors = split(arg.substr(8));
    } else if (std::atoi(arg.c_str()) > 0) {
      runs = std::atoi(arg.c_str());
    } else {
      std::fprintf(stderr,
                   "usage: window_startup [RUNS] [--floor=default,never,always,on-demand]\n");
      return 2;
    }
  }
  const std::filesystem::path build =
      std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
  std::vector<Program> programs = {
      {"Kelvarion", {(build / "src" / "kelvarion").string()}, "Kelvarion"}};
  for (const std::string& policy : floors) {
    Program floor{
        "floor (" + policy + ")", {(build / "bench" / "window_floor").string()}, "Kelvarion floor"};
    if (policy != "default") floor.argv.push_back("--acceleration=" + policy);
    programs.push_back(floor);
  }

  TempDir dir;
  VirtualDisplay display;
  XClient x(display.name());
  std::vector<std::vector<Sample>> samples(programs.size());
  for (int run = 0; run < runs; ++run) {
    for (size_t k = 0; k < programs.size(); ++k) {
      // Who goes first changes from run to run, so a busy moment of the machine is shared.
      const size_t i = (k + size_t(run)) % programs.size();
      const std::filesystem::path root =
          dir / ("run" + std::to_string(run) + "-" + std::to_string(i));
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
                                      "KELVARION_TRACE=1",
                                      "NO_AT_BRIDGE=1"};
      for (const char* pass :
           {"KELVARION_HARDWARE_ACCELERATION", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
        if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
      }
      std::optional<Sample> s = measure(programs[i], env, root, x);
      if (!s) return 1;
      printRun(run, programs[i], *s);
      samples[i].push_back(std::move(*s));
    }
  }

  for (size_t i = 0; i < programs.size(); ++i) printProcesses(programs[i], samples[i].back());
  printTrace(samples[0]);

  auto median = [&](size_t i, auto figure) {
    std::vector<double> v;
    for (const Sample& s : samples[i]) v.push_back(figure(s));
    return Median(v);
  };
  struct Row {
    const char* name;
    double (*figure)(const Sample&);
    double target;  // 0: none
  };
  const Row rows[] = {
      {"window shown (ms)", [](const Sample& s) { return s.shownMs; }, 0},
      {"first paint (ms)", [](const Sample& s) { return s.paintMs; }, 1.30},
      {"total RSS (MB)", [](const Sample& s) { return mb(s.total.rssKiB); }, 0},
      {"total PSS (MB)", [](const Sample& s) { return mb(s.total.pssKiB); }, 1.15},
      {"UI process RSS (MB)", [](const Sample& s) { return mb(s.ui.rssKiB); }, 0},
      {"UI process PSS (MB)", [](const Sample& s) { return mb(s.ui.pssKiB); }, 0},
  };
  std::printf("\nmedians of %d starts each; ratio = Kelvarion / floor\n%-22s %10s", runs, "",
              "Kelvarion");
  for (size_t i = 1; i < programs.size(); ++i)
    std::printf(" %18s %7s", programs[i].label.c_str(), "ratio");
  std::printf("\n");
  for (const Row& r : rows) {
    const double own = median(0, r.figure);
    std::printf("%-22s %10.1f", r.name, own);
    for (size_t i = 1; i < programs.size(); ++i) {
      const double floor = median(i, r.figure);
      const double ratio = own / floor;
      std::printf(" %18.1f %7.2f%s", floor, ratio,
                  r.target == 0       ? " "
                  : ratio <= r.target ? "✓"
                                      : "✗");
    }
    std::printf("\n");
  }
  std::printf("targets: first paint ≤ 1.30 × floor, total PSS ≤ 1.15 × floor (✓ met, ✗ not met)\n");
  return 0;
}
