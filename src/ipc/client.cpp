/*
 * Connects the command line to the program behind a per-user Unix socket and carries JSON method
 * calls over it, one request line and one answer line per call, plus a second connection for
 * events. dial opens the socket non-blocking so that a full connection queue gives up after
 * kHelloWait, then sets it back to blocking; Connect proves the program answers with one
 * GetAppVersion call. Each call holds the mutex, writes its request and waits through awaitLine,
 * which checks about every 250 ms whether the peer process is stopped and whether the call's limit
 * has passed. Subscribe forwards events until the confirmation arrives, then hands the connection
 * to a detached thread.
 */
#include "ipc/client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "ipc/wire.h"

namespace kelvarion::ipc {

using domain::Json;
using namespace std::chrono_literals;

namespace {

// Calls that wait for servers, downloads or the user: no time limit but the stopped one.
const std::set<std::string> kLongCalls = {
    "StartInstance",  "StopInstance",   "StartAll",      "StopAll",
    "DeleteInstance", "DownloadEngine", "RetryDownload", "DownloadUpdate",
    "ConfirmAndQuit", "UpdateInstance", "SetSettings",   "RestartInstance",
};

base::Result<base::Fd> dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero that addr{} already supplies, so a path of
  // exactly sizeof sun_path bytes is refused.
  if (path.size() >= sizeof addr.sun_path)
    return base::Fail(base::Error::NotFound(fmt::format("socket path too long: {}", path)));
  path.copy(addr.sun_path, path.size());
  // Non-blocking: a connect to a program whose queue of connections is full (it stopped
  // taking them) would otherwise wait for as long as that lasts.
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::Fail(fmt::format("socket: {}", base::ErrnoText(errno)));
  const auto until = std::chrono::steady_clock::now() + kHelloWait;
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A non-blocking Unix connect reports EAGAIN while the listener's queue is full; that is
    // retried every 20 ms until kHelloWait, and any other error becomes a not-found error.
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      return base::Fail(
          base::Error::NotFound(fmt::format("connect {}: {}", path, base::ErrnoText(errno))));
    }
    if (std::chrono::steady_clock::now() >= until) {
      return base::Fail(fmt::format(
          "Kelvarion takes no connections on {} (it may be stopped or hung); end it and try again",
          path));
    }
    std::this_thread::sleep_for(20ms);
  }
  // Clears only O_NONBLOCK and keeps the other status flags, so later writes block instead of
  // failing with EAGAIN.
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
    return base::Fail(fmt::format("fcntl: {}", base::ErrnoText(errno)));
  return fd;
}

// SO_PEERCRED gives the pid at the other end of the socket; 0 when it cannot be read, which
// stopped() treats as not stopped.
pid_t peerOf(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 ? peer.pid : 0;
}

// Whether the process is stopped by a signal (state "T" in /proc/<pid>/stat).
bool stopped(pid_t pid) {
  if (pid <= 0) return false;
  auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  const size_t paren = stat->rfind(')');  // the name before it may hold anything
  // The state letter sits two bytes past the last ')', after the space; for "123 (a) b) T 1" that
  // is 'T'.
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'T';
}

app::CallResult broken() {
  return {app::CallResult::Kind::kError, nullptr, "the connection to Kelvarion was lost"};
}

// Waits for the next line unless the program is stopped for kStoppedWait or `limit` passes;
// then `why` says so.
std::optional<std::string> awaitLine(LineReader& reader, pid_t peer,
                                     std::optional<std::chrono::seconds> limit, std::string& why) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> stoppedSince;
  // stoppedSince restarts whenever the peer runs again, so only kStoppedWait of continuous stop
  // ends the wait, or any stop once the limit has passed.
  return reader.NextWithin(250ms, [&] {
    const auto now = std::chrono::steady_clock::now();
    const bool isStopped = stopped(peer);
    if (!isStopped) {
      stoppedSince.reset();
    } else if (!stoppedSince) {
      stoppedSince = now;
    }
    const bool outOfTime = limit && now - start >= *limit;
    if (isStopped && (outOfTime || now - *stoppedSince >= kStoppedWait)) {
      why = fmt::format(
          "Kelvarion (pid {0}) is stopped and does not answer; \"kill -CONT {0}\" lets it go on",
          peer);
      return false;
    }
    // With no limit, as for long calls, only a stop ends the wait.
    if (outOfTime) {
      why = fmt::format(
          "Kelvarion (pid {0}) did not answer within {1} s; if it hangs, end it (\"kill {0}\") "
          "and try again",
          peer, limit->count());
      return false;
    }
    return true;
  });
}

}  // namespace

SocketClient::SocketClient(std::string path, base::Fd fd)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      peer_(peerOf(fd_.get())),
      reader_(std::make_unique<LineReader>(fd_.get())) {}

base::Result<std::unique_ptr<SocketClient>> SocketClient::Connect(const std::string& path) {
  auto fd = dial(path);
  if (!fd) return base::Fail(fd.error());
  // Built with new because the constructor is private.
  std::unique_ptr<SocketClient> c(new SocketClient(path, std::move(*fd)));
  const app::CallResult hello = c->call("GetAppVersion", Json::array(), kHelloWait);
  if (hello.kind != app::CallResult::Kind::kOk) return base::Fail(hello.message);
  return c;
}

app::CallResult SocketClient::Call(const std::string& method, const Json& args) {
  // Long calls pass no limit; every other method gets kAnswerWait.
  return call(method, args,
              kLongCalls.contains(method) ? std::nullopt : std::optional(kAnswerWait));
}

app::CallResult SocketClient::call(const std::string& method, const Json& args,
                                   std::optional<std::chrono::seconds> limit) {
  std::lock_guard lock(mu_);
  if (!fd_.valid()) return broken();
  std::string why;
  std::optional<std::string> line;
  if (WriteAll(fd_.get(), Json{{"method", method}, {"args", args}}.dump() + "\n")) {
    line = awaitLine(*reader_, peer_, limit, why);
  } else {
    // A program that refused the connection (too many open) wrote why before closing it.
    line = awaitLine(*reader_, peer_, 1s, why);
    // The short wait's reason is dropped, so a refusal line that did come is decoded as the
    // result, and without one the call reports a lost connection.
    why.clear();
  }
  if (!line && !why.empty()) {
    // The answer may still come; it must not be taken for the next call's.
    ::shutdown(fd_.get(), SHUT_RDWR);
    return {app::CallResult::Kind::kError, nullptr, why};
  }
  if (!line) return broken();
  auto answer = base::ParseJson<Json>(*line);
  // A line that is not JSON is treated like a lost connection.
  if (!answer) return broken();
  return DecodeResult(*answer);
}

base::Status SocketClient::Subscribe(EventFunc fn) {
  auto fd = dial(path_);
  if (!fd) return base::Fail(fd.error());
  if (!WriteAll(fd->get(), R"({"subscribe": true})"
                           "\n"))
    return base::Fail("the connection to Kelvarion was lost");
  auto reader = std::make_shared<LineReader>(fd->get());
  // Both are shared with the detached thread, which keeps the socket and its reader alive after
  // Subscribe returns.
  auto owned = std::make_shared<base::Fd>(std::move(*fd));
  // Events may come before the confirmation; they are handed on in order all the same.
  for (;;) {
    std::string why;
    // Uses the pid of the call connection's peer, since this second connection reaches the same
    // program.
    auto line = awaitLine(*reader, peer_, kAnswerWait, why);
    if (!line) return base::Fail(why.empty() ? "the connection to Kelvarion was lost" : why);
    const Json j = base::ParseJson<Json>(*line).value_or(Json());
    if (j.is_object() && j.contains("event") && j["event"].is_string()) {
      fn(j["event"].get<std::string>(), j.value("args", Json::array()));
      continue;
    }
    const app::CallResult r = DecodeResult(j);
    if (r.kind != app::CallResult::Kind::kOk) return base::Fail(r.message);
    break;
  }
  // The thread ends when Next gives no more lines; lines that are not events are skipped.
  std::thread([owned, reader, fn = std::move(fn)] {
    while (auto line = reader->Next()) {
      const Json j = base::ParseJson<Json>(*line).value_or(Json());
      if (j.is_object() && j.contains("event") && j["event"].is_string()) {
        fn(j["event"].get<std::string>(), j.value("args", Json::array()));
      }
    }
  }).detach();
  return base::Ok();
}

}  // namespace kelvarion::ipc
