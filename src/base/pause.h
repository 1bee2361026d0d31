// The pause between the rounds of a background loop, which its owner can end at once: once
// closed (the owner goes), every wait, now or later, returns at once. The loop's thread holds
// it by shared_ptr, since that thread may outlive the owner. Safe to use from any thread; its
// mutex is a leaf, taken with no other lock wanted while it is held.
#pragma once

#include <chrono>
#include <condition_variable>

#include "base/thread_annotations.h"

namespace kelvarion::base {

class Pause {
 public:
  // Waits `period`; true when the pause was closed before or meanwhile (the loop ends).
  bool Wait(std::chrono::milliseconds period) EXCLUDES(mu_) {
    const auto until = std::chrono::steady_clock::now() + period;
    MutexLock lock(mu_);
    while (!closed_ && lock.WaitUntil(cv_, until)) {
    }
    return closed_;
  }
  // Ends every wait.
  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // For a loop that must not run twice at once: false when one runs already or the pause is
  // closed; otherwise true, and the loop counts as running until EndLoop.
  bool BeginLoop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (looping_ || closed_) return false;
    looping_ = true;
    return true;
  }
  void EndLoop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    looping_ = false;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool looping_ GUARDED_BY(mu_) = false;
};

}  // namespace kelvarion::base
