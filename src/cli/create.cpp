// `kelvarion new`, and the wait for a creation job that `up`, `clone` and `import` share:
// the instance is created through the table, then its events tell how the download and
// the initialisation (or the copy) go, shown on stderr (cli/progress.h).
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "cli/internal.h"
#include "cli/progress.h"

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

}  // namespace

base::Result<Json> CreateAndWait(Session& s, const Json& request, std::string* createdID) {
  return CallAndWait(s, "CreateInstance", Json::array({request}), createdID);
}

base::Result<Json> CallAndWait(Session& s, const std::string& method, const Json& args,
                               std::string* createdID) {
  auto inbox = std::make_shared<Inbox>();
  // Subscribed before the call, so no event of this creation can be missed.
  auto sub = s.transport().Subscribe([inbox](const std::string& name, const Json& args) {
    std::lock_guard lock(inbox->mu);
    inbox->events.emplace_back(name, args);
    inbox->cv.notify_all();
  });
  if (!sub) return base::Fail(sub.error());
  auto created = s.Call(method, args);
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
    } else if (name == "snapshot:progress" && args[0].value("instance_id", "") == id) {
      progress.Show(args[0]);  // the copy or unpacking of a clone or import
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
  // A name given in a script means that instance: one that exists already is an error, not
  // a reason to make "name (2)".
  Json request{{"name", o.name},
               {"engine", engine},
               {"version", version},
               {"port", o.port},
               {"exact_name", !o.name.empty()}};
  if (!o.passwordFile.empty()) {
    auto password = ReadPasswordFile(o.passwordFile);
    if (!password) return Report(password.error());
    request["password"] = *password;
  }
  s.transport().AwaitManifest();
  if (auto st = CheckVersion(s, engine, version); !st) return Report(st.error());
  auto in = CreateAndWait(s, request);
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
