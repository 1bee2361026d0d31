// Notices the end of server processes, whoever started them.
//
// Each watched process is held by a pidfd, so its end is seen at once, also for a server
// that an earlier run of the program started (not our child), and a reused process id
// can never be mistaken for it. One thread polls all of them.
//
// Threads: Watch and Forget may be called from any thread. `onExit` runs on the watch
// thread, once per watched process that ends (also at once when the process is already
// gone when Watch is called); it must not block, nor call back into the ExitWatch.
// The destructor stops the thread; no `onExit` runs after it returns.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/thread_annotations.h"

namespace kelvarion::manager {

class ExitWatch {
 public:
  using OnExit = std::function<void(const std::string& key, int pid)>;

  explicit ExitWatch(OnExit onExit);
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  ~ExitWatch();

  // Watches `pid` under `key`, in place of whatever `key` watched before.
  void Watch(const std::string& key, int pid) EXCLUDES(mu_);
  // Stops watching `key`; its process's end is no longer reported.
  void Forget(const std::string& key) EXCLUDES(mu_);

 private:
  struct Entry {
    int pid = 0;
    base::Fd fd;  // the pidfd; invalid when the process was gone already
  };

  void loop() EXCLUDES(mu_);
  void wake();

  OnExit onExit_;
  base::Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
  std::vector<base::Fd> retired_ GUARDED_BY(mu_);  // closed by the watch thread between two polls
  base::Fd wakeFd_;  // an eventfd that interrupts the poll when the entries change
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kelvarion::manager
