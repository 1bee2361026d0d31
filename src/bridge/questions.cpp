/*
 * Ask registers a pending entry under a fresh id, publishes the question, then waits on cv_ in 250
 * ms steps. The wait ends when Answer fills the entry, when CancelAll marks it cancelled, or when
 * no subscriber has been present for orphanLimit_. Once waiting ends, the entry is erased and
 * dialog:closed is published. Answer and CancelAll share mu_ with Ask and wake it through cv_.
 */
#include "bridge/questions.h"

#include "domain/domain.h"

namespace kelvarion::bridge {

using base::Fail;
using domain::Json;

base::Result<std::string> Questions::Ask(const app::DialogOptions& o) {
  if (o.buttons.empty()) return Fail("a dialog needs at least one button");
  if (hub_.Subscribers() == 0) return Fail("no page is open to answer the question");
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Fail("the server is stopping");
    // Ids count up from q1 under mu_, so two concurrent questions get different ids.
    id = "q" + std::to_string(++next_);
    pending_[id] = {};
  }
  hub_.Publish("dialog:question", Json::array({Json{{"id", id},
                                                    {"title", o.title},
                                                    {"message", o.message},
                                                    {"buttons", o.buttons},
                                                    {"default_button", o.defaultButton},
                                                    {"cancel_button", o.cancelButton}}})
                                      .dump());

  base::Result<std::string> outcome = Fail("no page answered the question");
  {
    std::unique_lock lock(mu_);
    // max() means a subscriber was seen at the last check. The first check with none present
    // records the time, and any later check with a subscriber resets it. With the 3 s default, a
    // reload that subscribes again within about 3 s keeps the question waiting.
    auto orphanedSince = std::chrono::steady_clock::time_point::max();
    for (;;) {
      // The entry is looked up again on each turn; it stays present because only Ask erases it.
      Pending& p = pending_[id];
      if (p.answer) {
        outcome = *p.answer;
        break;
      }
      if (p.cancelled) break;
      // Every page went away: nobody will answer (a reload subscribes again in time).
      const auto now = std::chrono::steady_clock::now();
      if (hub_.Subscribers() > 0) {
        orphanedSince = std::chrono::steady_clock::time_point::max();
      } else if (orphanedSince == std::chrono::steady_clock::time_point::max()) {
        orphanedSince = now;
      } else if (now - orphanedSince >= orphanLimit_) {
        break;
      }
      // Answer and CancelAll notify cv_, but the hub does not, so the 250 ms bound is what lets
      // the loop recheck the subscriber count.
      cv_.wait_for(lock, std::chrono::milliseconds(250));
    }
    pending_.erase(id);
  }
  hub_.Publish("dialog:closed", Json::array({id}).dump());
  return outcome;
}

bool Questions::Answer(const std::string& id, const std::string& answer) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  // A second answer, or an answer after CancelAll, is refused, so the first answer wins.
  if (it == pending_.end() || it->second.answer || it->second.cancelled) return false;
  it->second.answer = answer;
  cv_.notify_all();
  return true;
}

void Questions::CancelAll() {
  std::lock_guard lock(mu_);
  // stopped_ also makes every later Ask fail before it publishes anything.
  stopped_ = true;
  for (auto& [id, p] : pending_) p.cancelled = true;
  cv_.notify_all();
}

}  // namespace kelvarion::bridge
