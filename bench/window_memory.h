// The window benchmark's look at a process tree: each process's name, start and memory,
// read from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kelvarion::bench {

struct Memory {
  long rssKiB = 0, pssKiB = 0;
};

struct ProcessFigures {
  pid_t pid = 0;
  std::string name;
  double startedMs = 0;               // after the tree's root started (10 ms steps)
  unsigned long long startTicks = 0;  // tells a process from a later one with its id
  Memory memory;
};

// The process and all its descendants, the root first.
[[nodiscard]] std::vector<ProcessFigures> FiguresOfTree(pid_t root);

// Waits up to `limit` until every listed process has ended; what is left then (the same
// process, not a later one with its id) is killed.
void WaitGone(const std::vector<ProcessFigures>& processes, std::chrono::milliseconds limit);

}  // namespace kelvarion::bench
