/*
 * Times start-up steps from the moment the process started. processStart reads the kernel's start
 * time once, and Trace subtracts it from the boot-time clock and also prints the monotonic clock.
 */
#include "shell/trace.h"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/files.h"
#include "base/log.h"

namespace kelvarion::shell {
namespace {

// Reads a clock as fractional seconds; 5 s and 250000000 ns, for example, give 5.25.
double secondsOf(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The process's start on the boot-time clock: field 22 of /proc/self/stat, in clock ticks.
double processStart() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return secondsOf(CLOCK_BOOTTIME);
  // Skipping ") " leaves the stream at field 3, the process state.
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // Consumes fields 3 to 21, so the next read gets field 22.
  for (int i = 3; i < 22 && rest >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return secondsOf(CLOCK_BOOTTIME);
  // At 100 ticks per second, for example, 1234 ticks give 12.34 s.
  return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

bool Tracing() {
  static const bool on = !base::Getenv("KELVARION_TRACE").empty();
  return on;
}

void Trace(std::string_view step) {
  if (!Tracing()) return;
  // Static initialisation reads the start time once, at the first traced step, even when steps
  // race from several threads.
  static const double start = processStart();
  const double sinceStart = (secondsOf(CLOCK_BOOTTIME) - start) * 1e3;
  base::LogLine("TRACE: ", fmt::format("{:.1f} {:.3f} {}", sinceStart,
                                       secondsOf(CLOCK_MONOTONIC) * 1e3, step));
}

}  // namespace kelvarion::shell
