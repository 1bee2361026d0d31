// Disk work that an operation leaves running after it returns: a copy's flush to the disk,
// the removal of the data it replaced. Internal to package manager.
//
// Each task belongs to a key (an instance id): that instance's next work on its folders
// waits for its tasks first (Wait), and the destructor waits for all of them, so that no
// task outlives the manager whose folders it touches.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace kelvarion::manager {

class BackgroundWork {
 public:
  BackgroundWork() = default;
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
  ~BackgroundWork() { WaitAll(); }

  // Runs `task` on a thread of its own (here, when no thread can be had).
  void Run(const std::string& key, std::function<void()> task) EXCLUDES(mu_);
  // Until the tasks of `key` have ended.
  void Wait(const std::string& key) EXCLUDES(mu_);
  // Until every task has ended.
  void WaitAll() EXCLUDES(mu_);

 private:
  // Takes out the threads whose tasks have ended, for joining without mu_.
  std::vector<std::thread> takeEndedLocked() REQUIRES(mu_);

  base::Mutex mu_;
  std::condition_variable ended_;
  std::map<std::string, int> running_ GUARDED_BY(mu_);  // tasks under way, by key
  uint64_t nextTask_ GUARDED_BY(mu_) = 0;
  // By task number, until joined.
  std::map<uint64_t, std::thread> threads_ GUARDED_BY(mu_);
  // Tasks that have ended, their threads not yet joined.
  std::vector<uint64_t> endedTasks_ GUARDED_BY(mu_);
};

}  // namespace kelvarion::manager
