// `kelvarion new`, and the wait for a creation job that `up` shares: the instance is
// created through the table, then its events tell how the download and the initialisation
// go. A progress bar on a terminal, plain lines otherwise (both on stderr).
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "cli/internal.h"

namespace kelvarion::cli {

using domain::Json;
using namespace std::chrono_literals;

namespace {

// Events of one creation, gathered from the event thread.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, Json>> events;
};

class Progress {
 public:
  explicit Progress(std::string label) : label_(std::move(label)), tty_(::isatty(STDERR_FILENO)) {}
  ~Progress() { Done(); }

  void Show(const Json& p) {
    const std::string phase = p.value("phase", "");
    const int percent = int(p.value("percent", 0.0));
    const std::string message = p.value("message", phase);
    if (tty_) {
      const int filled = percent * 30 / 100;
      std::fprintf(stderr, "\r\033[K%s  [%s%s] %3d%%  %s", label_.c_str(),
                   std::string(size_t(filled), '#').c_str(),
                   std::string(size_t(30 - filled), '.').c_str(), percent, phase.c_str());
      drawn_ = true;
    } else if (phase != phase_ || percent / 25 != step_) {
      // The download's own message carries its percentage already.
      const std::string pct =
          message.find('%') == std::string::npos ? fmt::format(" {}%", percent) : "";
      std::fprintf(stderr, "%s: %s%s\n", label_.c_str(), message.c_str(), pct.c_str());
    }
    std::fflush(stderr);
    phase_ = phase;
    step_ = percent / 25;
  }
  void Done() {
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
  }

 private:
  std::string label_;
  bool tty_;
  bool drawn_ = false;
  std::string phase_;
  int step_ = -1;
};

}  // namespace

base::Result<Json> CreateAndWait(Session& s, const Json& request, std::string* createdID) {
  auto inbox = std::make_shared<Inbox>();
  // Subscribed before the call, so no event of this creation can be missed.
  auto sub = s.transport().Subscribe([inbox](const std::string& name, const Json& args) {
    std::lock_guard lock(inbox->mu);
    inbox->events.emplace_back(name, args);
    inbox->cv.notify_all();
  });
  if (!sub) return base::Fail(sub.error());
  auto created = s.Call("CreateInstance", Json::array({request}));
  if (!created) return base::Fail(created.error());
  const std::string id = (*created)["id"];
  if (createdID != nullptr) *createdID = id;
  const std::string engine = (*created)["engine"], version = (*created)["version"];
  Progress progress(fmt::format("{} {}", engine, version));

  std::string failure;
  for (;;) {
    std::unique_lock lock(inbox->mu);
    inbox->cv.wait_for(lock, 2s, [&] { return !inbox->events.empty(); });
    if (inbox->events.empty()) {
      // No news for a while: the stored status says whether the job is still at work
      // (this also covers an event stream that broke).
      lock.unlock();
      auto in = s.Call("GetInstance", Json::array({id}));
      if (!in) return base::Fail(in.error());
      if ((*in)["status"] == domain::kStatusStopped) break;
      if ((*in)["status"] == domain::kStatusError && !failure.empty()) break;
      if ((*in)["status"] == domain::kStatusError) failure = "the instance could not be set up";
      continue;
    }
    auto [name, args] = std::move(inbox->events.front());
    inbox->events.pop_front();
    lock.unlock();
    if (name == "download:progress" && args[0].value("engine", "") == engine &&
        args[0].value("version", "") == version) {
      progress.Show(args[0]);
    } else if (name == "instance:error" && args[0] == id) {
      failure = args[1].get<std::string>();
      break;
    } else if (name == "instance:status" && args[0] == id && args[1] == domain::kStatusStopped) {
      break;
    }
  }
  progress.Done();
  if (!failure.empty()) return base::Fail(failure);
  return s.Call("GetInstance", Json::array({id}));
}

int CmdNew(Session& s, const Options& o) {
  const size_t at = o.spec.find('@');
  const std::string engine = o.spec.substr(0, at);
  const std::string version = at == std::string::npos ? "" : o.spec.substr(at + 1);
  if (at != std::string::npos && version.empty())
    return UsageError("give a version after @, or leave out the @");
  s.transport().AwaitManifest();
  if (auto st = CheckVersion(s, engine, version); !st) return Report(st.error());
  // A name given in a script means that instance: one that exists already is an error, not
  // a reason to make "name (2)".
  auto in = CreateAndWait(s, Json{{"name", o.name},
                                  {"engine", engine},
                                  {"version", version},
                                  {"port", o.port},
                                  {"exact_name", !o.name.empty()}});
  if (!in) return Report(in.error());
  if (o.start) {
    if (auto r = s.Call("StartInstance", Json::array({(*in)["id"]})); !r) return Report(r.error());
    in = s.Call("GetInstance", Json::array({(*in)["id"]}));
    if (!in) return Report(in.error());
  }
  if (o.json) {
    PrintJson(*in);
    return kExitOK;
  }
  if (auto st = PrintTable(s, {*in}); !st) return Report(st.error());
  return kExitOK;
}

}  // namespace kelvarion::cli
