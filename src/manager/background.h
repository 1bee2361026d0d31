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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvarion::manager {

class BackgroundWork {
 public:
  BackgroundWork() = default;
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
  ~BackgroundWork() { WaitAll(); }

  // Runs `task` on a thread of its own (here, when no thread can be had).
  void Run(const std::string& key, std::function<void()> task);
  // Until the tasks of `key` have ended.
  void Wait(const std::string& key);
  // Until every task has ended.
  void WaitAll();

 private:
  // Takes out the threads whose tasks have ended, for joining without mu_.
  std::vector<std::thread> takeEndedLocked();

  std::mutex mu_;
  std::condition_variable ended_;
  std::map<std::string, int> running_;  // tasks under way, by key
  uint64_t nextTask_ = 0;
  std::map<uint64_t, std::thread> threads_;  // by task number, until joined
  std::vector<uint64_t> endedTasks_;         // tasks that have ended, threads not yet joined
};

}  // namespace kelvarion::manager
