// A one-way cancellation flag that waits can watch.
//
// Threads: every member may be called from any thread. Cancel is final.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelvarion::manager {

class CancelToken {
 public:
  void Cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }
  [[nodiscard]] bool Cancelled() const { return cancelled_; }
  // Sleeps for `d` or until cancelled; true when the sleep ran its full length.
  bool SleepFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [this] { return cancelled_.load(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace kelvarion::manager
