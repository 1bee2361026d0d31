/*
 * Subscribe registers a queue under the hub's lock. Publish builds one frame and appends a copy to
 * each queue while holding both the hub's lock and that queue's lock. Close marks the hub and
 * every queue closed and wakes all waiters. Each stream's reader drains only its own queue through
 * Next.
 */
#include "bridge/event_hub.h"

namespace kelvarion::bridge {

std::optional<std::string> EventHub::Subscription::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Frames already queued when the hub closes are still handed out, one per call, before nullopt
  // comes; closing only cuts the wait short.
  cv_.wait_for(lock, timeout, [&] { return closed_ || !frames_.empty(); });
  if (frames_.empty()) return std::nullopt;
  std::string frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

bool EventHub::Subscription::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::shared_ptr<EventHub::Subscription> EventHub::Subscribe() {
  auto s = std::make_shared<Subscription>();
  std::lock_guard lock(mu_);
  // The hub's flag is copied under its lock, so a stream that subscribes after Close starts closed
  // and its Next returns at once.
  s->closed_ = closed_;
  subs_.insert(s);
  return s;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscription>& s) {
  std::lock_guard lock(mu_);
  subs_.erase(s);
}

void EventHub::Publish(const std::string& name, const std::string& data) {
  const std::string frame = "event: " + name + "\ndata: " + data + "\n\n";
  std::lock_guard lock(mu_);
  for (const auto& s : subs_) {
    std::lock_guard slock(s->mu_);
    s->frames_.push_back(frame);
    s->cv_.notify_one();
  }
}

size_t EventHub::Subscribers() {
  std::lock_guard lock(mu_);
  return subs_.size();
}

void EventHub::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (const auto& s : subs_) {
    std::lock_guard slock(s->mu_);
    s->closed_ = true;
    s->cv_.notify_all();
  }
}

}  // namespace kelvarion::bridge
