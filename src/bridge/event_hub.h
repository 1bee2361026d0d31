// Fans events out to every open event stream. Each stream has its own queue, so a slow
// reader never holds up the sender or the other streams. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kelvarion::bridge {

class EventHub {
 public:
  class Subscription {
   public:
    // The next frame, or nullopt after `timeout` (send a keep-alive) — or once the hub
    // is closed, which Closed() then tells.
    std::optional<std::string> Next(std::chrono::milliseconds timeout);
    [[nodiscard]] bool Closed() const;

   private:
    friend class EventHub;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> frames_;
    bool closed_ = false;
  };

  std::shared_ptr<Subscription> Subscribe();
  void Unsubscribe(const std::shared_ptr<Subscription>& s);
  // Queues one "event: <name>\ndata: <data>\n\n" frame for every subscriber.
  void Publish(const std::string& name, const std::string& data);
  // Wakes every stream for good; later subscriptions start closed.
  void Close();
  // How many streams are open now.
  [[nodiscard]] size_t Subscribers();

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<Subscription>> subs_;
  bool closed_ = false;
};

}  // namespace kelvarion::bridge
