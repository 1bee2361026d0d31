// The questions the application asks while it is served to a browser (the quit
// confirmation): there is no native dialog, so each question goes to every open page as
// the event "dialog:question" and the first answer wins. The page answers through
// `POST /api/dialog/<id>`; every page then gets "dialog:closed" so that the other tabs
// put the question away.
//
// A question needs a page to answer it: with no event stream open, or when every stream
// has been gone for a few seconds while it waits, it fails (and the caller treats that as
// "no"), so a closed tab never leaves the application waiting for good.
//
// Thread rules: Ask blocks its caller (a bound call's own thread); Answer and CancelAll
// may come from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/shell.h"
#include "base/error.h"
#include "bridge/event_hub.h"

namespace kelvarion::bridge {

class Questions {
 public:
  // `hub` carries the events and tells whether any page listens; it outlives this object.
  explicit Questions(EventHub& hub, std::chrono::milliseconds orphanLimit = std::chrono::seconds(3))
      : hub_(hub), orphanLimit_(orphanLimit) {}

  // Asks every open page; the chosen button's text, or an error when no page answers.
  [[nodiscard]] base::Result<std::string> Ask(const app::DialogOptions& options);
  // Gives the answer to the question `id`; false when no such question waits.
  bool Answer(const std::string& id, const std::string& answer);
  // Ends every waiting question with an error (the server stops).
  void CancelAll();

 private:
  struct Pending {
    std::optional<std::string> answer;
    bool cancelled = false;
  };

  EventHub& hub_;
  std::chrono::milliseconds orphanLimit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Pending> pending_;
  unsigned long next_ = 0;
  bool stopped_ = false;
};

}  // namespace kelvarion::bridge
