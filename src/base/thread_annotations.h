// Clang's thread-safety analysis (-Wthread-safety): the attributes that say which mutex
// guards a member and which a function needs, and a mutex and a scoped lock that carry
// them. libstdc++'s std::mutex and std::lock_guard carry none, so the analysis sees only
// these. Under any other compiler the attributes are empty and the types are a std::mutex
// and a std::unique_lock, no more.
//
// The analysis follows a lock within one function: what a lambda or another thread does
// is outside its view, and so is a lock that one thread takes and another lets go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KELVARION_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELVARION_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex"), and a type that holds one for its scope.
#define CAPABILITY(x) KELVARION_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KELVARION_THREAD_ANNOTATION(scoped_lockable)
// A member read and written only with the mutex held.
#define GUARDED_BY(x) KELVARION_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read and written only with the mutex held.
#define PT_GUARDED_BY(x) KELVARION_THREAD_ANNOTATION(pt_guarded_by(x))
// A function called with the mutexes held, and one called without them (it takes them).
#define REQUIRES(...) KELVARION_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KELVARION_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes, tries to take, or lets go of the mutexes (none named: `this`).
#define ACQUIRE(...) KELVARION_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KELVARION_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RELEASE(...) KELVARION_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that checks at run time that the mutex is held.
#define ASSERT_CAPABILITY(x) KELVARION_THREAD_ANNOTATION(assert_capability(x))
// A function that gives the mutex guarding what it returns.
#define RETURN_CAPABILITY(x) KELVARION_THREAD_ANNOTATION(lock_returned(x))
// A function the analysis skips: say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS KELVARION_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kelvarion::base {

// A std::mutex that the analysis knows as a lock. Not recursive; held through MutexLock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from its construction until its destruction, or until Unlock (Lock takes it
// again). Waits on a std::condition_variable go through it: the mutex is let go during the
// wait and held again when the wait returns, as it was before.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Lock() ACQUIRE() { lock_.lock(); }
  void Unlock() RELEASE() { lock_.unlock(); }

  // Until `cv` is notified (or wakes on its own: the caller checks its condition again).
  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  // Likewise, until `deadline` at the latest; false once the deadline has passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(std::condition_variable& cv,
                 const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace kelvarion::base
