/*
 * Reports the end of watched server processes through a callback that runs on one background
 * thread, holding each process by a pidfd. Watch and Forget change a mutex-guarded map from key to
 * pid and descriptor, then write to an eventfd so the thread's blocking poll returns and rebuilds
 * its descriptor list. Each round the thread copies the entries, reports at once those whose pidfd
 * could not be opened, and polls the eventfd together with every pidfd. It then removes under the
 * lock the entries whose descriptors became readable and calls onExit outside it. Replaced
 * descriptors wait in retired_ and are closed only at the start of the next round.
 */
#include "manager/exit_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

namespace kelvarion::manager {
namespace {

// A descriptor that becomes readable when the process ends; invalid when it is gone.
base::Fd openPidfd(int pid) {
  // pidfd_open returns -1 for a process that is already gone or on any failure; the Fd is then
  // invalid, and the loop reports that entry as ended without polling it.
  return base::Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

}  // namespace

// The eventfd is non-blocking so the loop's drain never blocks, and the thread starts in the body,
// after every member exists.
ExitWatch::ExitWatch(OnExit onExit)
    : onExit_(std::move(onExit)), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { loop(); });
}

// stopping_ is set before the wake, so the loop sees it once the poll returns; the join keeps any
// onExit from running after this returns.
ExitWatch::~ExitWatch() {
  stopping_ = true;
  wake();
  thread_.join();
}

// Adds 1 to the eventfd counter, which makes poll report POLLIN on slot 0; a failed write is
// ignored, because the counter is then non-zero already.
void ExitWatch::wake() {
  const uint64_t one = 1;
  (void)!::write(wakeFd_.get(), &one, sizeof one);
}

// Watch("a", 100) then Watch("a", 200) retires the descriptor for 100 and opens one for 200, while
// repeating Watch("a", 200) changes nothing. The old descriptor is not closed here, because the
// loop may still be polling its number.
void ExitWatch::Watch(const std::string& key, int pid) {
  if (pid <= 0) return;
  {
    base::MutexLock lock(mu_);
    Entry& e = entries_[key];
    if (e.pid == pid && e.fd.valid()) return;
    retired_.push_back(std::move(e.fd));
    e.pid = pid;
    e.fd = openPidfd(pid);
  }
  wake();
}

// An unknown key is a no-op, and no wake is sent for it.
void ExitWatch::Forget(const std::string& key) {
  {
    base::MutexLock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    retired_.push_back(std::move(it->second.fd));
    entries_.erase(it);
  }
  wake();
}

void ExitWatch::loop() {
  struct Polled {
    std::string key;
    int pid;
    int fd;
  };
  while (!stopping_) {
    std::vector<Polled> polled;
    std::vector<std::pair<std::string, int>> ended;
    {
      base::MutexLock lock(mu_);
      // Descriptors replaced since the last poll are closed only now, so that no number
      // can be reused while a poll still looks at it.
      retired_.clear();
      // Entries with an invalid descriptor are taken out and reported in this round, so a process
      // that was gone when Watch was called is still reported.
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (!it->second.fd.valid()) {
          ended.emplace_back(it->first, it->second.pid);
          it = entries_.erase(it);
        } else {
          polled.push_back({it->first, it->second.pid, it->second.fd.get()});
          ++it;
        }
      }
    }
    if (stopping_) break;
    for (const auto& [key, pid] : ended) onExit_(key, pid);
    // After reporting, the round starts again, so entries changed by the callbacks are copied
    // afresh before any poll.
    if (!ended.empty()) continue;

    std::vector<pollfd> fds{{wakeFd_.get(), POLLIN, 0}};
    for (const Polled& p : polled) fds.push_back({p.fd, POLLIN, 0});
    // The poll waits without limit, and only a wake or a process's end returns it; on a failure
    // other than EINTR the round starts again.
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) continue;
    // The counter is drained, or the next poll would return at once.
    if (fds[0].revents != 0) {
      uint64_t n = 0;
      (void)!::read(wakeFd_.get(), &n, sizeof n);
    }
    {
      base::MutexLock lock(mu_);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const Polled& p = polled[i - 1];
        auto it = entries_.find(p.key);
        // The entry may have been forgotten or replaced while the poll ran. Retired descriptors
        // stay open until the next round, so a new descriptor never has the number of the one
        // polled, and the number check catches a replacement.
        if (it == entries_.end() || it->second.pid != p.pid || it->second.fd.get() != p.fd)
          continue;
        ended.emplace_back(p.key, p.pid);
        retired_.push_back(std::move(it->second.fd));
        entries_.erase(it);
      }
    }
    // stopping_ is checked again here, so the destructor's wake ends the thread before any
    // callback runs.
    if (stopping_) break;
    for (const auto& [key, pid] : ended) onExit_(key, pid);
  }
}

}  // namespace kelvarion::manager
