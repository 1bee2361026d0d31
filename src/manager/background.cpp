/*
 * Runs each task on a thread of its own, counted per key in running_ under mu_; a task that ends
 * counts itself out, records its number in endedTasks_ and wakes the waiters. The next Run joins
 * those ended threads outside the lock, so finished threads do not pile up. Wait sleeps until the
 * key has no count left. WaitAll keeps swapping out and joining every thread until none remain,
 * which also catches tasks started during a join.
 */
#include "manager/background.h"

#include <system_error>

namespace kelvarion::manager {

void BackgroundWork::Run(const std::string& key, std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    base::MutexLock lock(mu_);
    ended = takeEndedLocked();
    const uint64_t number = nextTask_++;
    try {
      // The thread holds its own copy of task, so clearing task below leaves the thread's copy
      // intact.
      std::thread thread([this, key, number, task] {
        task();
        base::MutexLock ending(mu_);
        if (--running_[key] == 0) running_.erase(key);
        endedTasks_.push_back(number);
        ended_.notify_all();
      });
      ++running_[key];  // before the task can end: it waits for mu_ to count itself out
      threads_.emplace(number, std::move(thread));
      // Cleared only once a thread exists, so the call below runs the task inline only when thread
      // creation threw.
      task = nullptr;
    } catch (const std::system_error&) {
      // No thread to be had: done here, below.
    }
  }
  for (std::thread& t : ended) t.join();
  if (task) task();
}

void BackgroundWork::Wait(const std::string& key) {
  base::MutexLock lock(mu_);
  while (running_.contains(key)) lock.Wait(ended_);
}

void BackgroundWork::WaitAll() {
  for (;;) {
    std::map<uint64_t, std::thread> threads;
    {
      base::MutexLock lock(mu_);
      threads.swap(threads_);
      // Every thread swapped out is joined below, so their ended numbers are no longer needed.
      endedTasks_.clear();
    }
    if (threads.empty()) return;
    for (auto& [number, t] : threads) t.join();
  }
}

std::vector<std::thread> BackgroundWork::takeEndedLocked() {
  std::vector<std::thread> ended;
  for (const uint64_t number : endedTasks_) {
    if (auto t = threads_.extract(number)) ended.push_back(std::move(t.mapped()));
  }
  endedTasks_.clear();
  return ended;
}

}  // namespace kelvarion::manager
