/*
 * Lists a process and all its descendants from /proc, with each one's name, start time relative to
 * the root, and RSS/PSS memory, and then waits for such a list to end. FiguresOfTree scans /proc
 * once, builds a parent-to-children map from each stat line, and walks that map breadth-first from
 * the root. The start tick kept for each process lets WaitGone tell a listed process from a later
 * one that reuses its id, before it kills it.
 */
#include "window_memory.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace kelvarion::bench {
namespace {

struct Stat {
  char state = '?';
  pid_t ppid = 0;
  unsigned long long startTicks = 0;
};

// /proc/<pid>/stat: the fields after the command name (which may hold spaces).
std::optional<Stat> statOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The last ')' is used, since the command name may itself contain ')'; the +2 skips ") ".
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  Stat s;
  rest >> s.state >> s.ppid;
  std::string skip;
  // State and ppid were fields 3 and 4, so skipping fields 5 to 21 leaves starttime as the next
  // read.
  for (int field = 5; field < 22; ++field) rest >> skip;  // up to starttime, field 22
  rest >> s.startTicks;
  if (!rest) return std::nullopt;
  return s;
}

Memory memoryOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory m;
  std::string line;
  while (std::getline(in, line)) {  // "Rss:   12345 kB"; the first line names the range
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    // Lines that are not a key followed by a number, such as the range header, are skipped.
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

// Alive: present, not a zombie, and still the process that was listed.
bool alive(const ProcessFigures& p) {
  const auto s = statOf(p.pid);
  // A zombie counts as gone, and so does a different start tick, because that means the id was
  // reused.
  return s && s->state != 'Z' && s->startTicks == p.startTicks;
}

}  // namespace

std::vector<ProcessFigures> FiguresOfTree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::map<pid_t, Stat> stats;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string n = e.path().filename();
    // Only all-digit names are process directories.
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(n);
    if (auto s = statOf(pid)) {
      children.emplace(s->ppid, pid);
      stats[pid] = *s;
    }
  }
  // Milliseconds per clock tick: at 100 ticks per second this gives 10 ms.
  const double tick = 1000.0 / double(sysconf(_SC_CLK_TCK));
  auto figures = [](pid_t pid) {
    ProcessFigures p;
    p.pid = pid;
    return p;
  };
  std::vector<ProcessFigures> out{figures(root)};
  // Index loop because push_back grows `out` while it is walked, which makes it breadth-first and
  // would invalidate iterators.
  for (size_t i = 0; i < out.size(); ++i) {
    auto [a, b] = children.equal_range(out[i].pid);
    for (auto it = a; it != b; ++it) out.push_back(figures(it->second));
  }
  for (ProcessFigures& p : out) {
    p.name = nameOf(p.pid);
    // operator[] gives a zero Stat for a pid the scan missed, which can only be the root.
    p.startTicks = stats[p.pid].startTicks;
    // For example, 250 ticks after the root at 10 ms per tick gives 2500 ms.
    p.startedMs = (double(p.startTicks) - double(stats[root].startTicks)) * tick;
    p.memory = memoryOf(p.pid);
  }
  return out;
}

void WaitGone(const std::vector<ProcessFigures>& processes, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (const ProcessFigures& p : processes) {
    // One deadline is shared by the whole list, so the total wait is at most `limit`.
    while (alive(p) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Checked again so that a process which ended at the deadline, or a reused id, is not killed.
    if (alive(p)) kill(p.pid, SIGKILL);
  }
}

}  // namespace kelvarion::bench
