#include "ipc/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "ipc/wire.h"

namespace kelvarion::ipc {

using domain::Json;

namespace {

// Frames a subscriber may fall behind by before it is dropped.
constexpr size_t kMaxQueued = 10000;
// Connections served at once: a command needs two at most, and each costs a descriptor and
// a thread. Kept to a quarter of the descriptor limit, so the program's own files, sockets
// and engine logs always find descriptors.
constexpr size_t kMaxConnections = 256;

struct Conn {
  base::Fd fd;
  std::mutex wmu;  // one writer at a time
  std::mutex mu;   // guards the queue and the flags
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool subscribed = false;
  bool closed = false;

  bool write(const std::string& line) {
    std::lock_guard lock(wmu);
    return WriteAll(fd.get(), line);
  }
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
    ::shutdown(fd.get(), SHUT_RDWR);
  }
};

}  // namespace

struct SocketServer::State {
  std::string path;
  std::shared_ptr<app::Bindings> bindings;
  uid_t allowed = 0;
  base::Fd listener;
  base::Fd wakeRead, wakeWrite;
  // Kept open to be let go when no descriptor is left, so that the waiting connection can
  // still be accepted and refused instead of keeping the accept loop awake.
  base::Fd spare;
  size_t maxConns = kMaxConnections;
  std::mutex mu;
  std::set<std::shared_ptr<Conn>> conns;
};

namespace {

using State = SocketServer::State;

// Sends queued events; ends with the connection.
void pump(std::shared_ptr<Conn> c) {
  for (;;) {
    std::string frame;
    {
      std::unique_lock lock(c->mu);
      c->cv.wait(lock, [&] { return c->closed || !c->queue.empty(); });
      if (c->closed) return;
      frame = std::move(c->queue.front());
      c->queue.pop_front();
    }
    if (!c->write(frame)) return;
  }
}

// One line of the wire; text that is not valid UTF-8 (a log file may hold any bytes) is
// replaced rather than failing the answer.
std::string wireLine(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Json handle(State& s, const std::shared_ptr<Conn>& c, const std::string& line) {
  auto parsed = base::ParseJson<Json>(line);
  if (!parsed || !parsed->is_object()) {
    const std::string why = parsed ? "" : ": " + parsed.error().message();
    return {{"error", "a request is one JSON object per line" + why}, {"kind", "bad_arguments"}};
  }
  const Json& req = *parsed;
  if (const auto sub = req.find("subscribe");
      sub != req.end() && sub->is_boolean() && sub->get<bool>()) {
    bool start = false;
    {
      std::lock_guard lock(c->mu);
      start = !c->subscribed;
      c->subscribed = true;
    }
    if (start) std::thread(pump, c).detach();
    return {{"result", nullptr}};
  }
  const auto method = req.find("method");
  if (method == req.end() || !method->is_string())
    return {{"error", "\"method\" must be a string"}, {"kind", "bad_arguments"}};
  const auto args = req.find("args");
  return EncodeResult(
      s.bindings->Call(method->get<std::string>(), args == req.end() ? Json::array() : *args));
}

void serveConn(std::shared_ptr<State> s, std::shared_ptr<Conn> c) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(c->fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
      peer.uid != s->allowed) {
    (void)c->write(
        Json{{"error", "this Kelvarion socket belongs to another user"}, {"kind", "refused"}}
            .dump() +
        "\n");
  } else {
    LineReader in(c->fd.get());
    while (auto line = in.Next()) {
      Json answer;
      try {
        answer = handle(*s, c, *line);
      } catch (
          const std::exception& e) {  // a handler's library failure ends this call, not the program
        answer = {{"error", e.what()}, {"kind", "error"}};
      }
      if (!c->write(wireLine(answer))) break;
    }
  }
  c->close();
  std::lock_guard lock(s->mu);
  s->conns.erase(c);
}

std::string tooMany(size_t max) {
  return wireLine(Json{{"error", fmt::format("Kelvarion has too many connections open ({}); try "
                                             "again when some commands have ended",
                                             max)},
                       {"kind", "error"}});
}

// Out of descriptors: the spare one makes room to take the waiting connection and refuse it.
void shed(State& s) {
  bool refused = false;
  if (s.spare.valid()) {
    s.spare = base::Fd();
    base::Fd fd(::accept4(s.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    refused = fd.valid();
    if (refused) (void)WriteAll(fd.get(), tooMany(s.maxConns));
    fd = base::Fd();
    s.spare = base::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  // Nothing could be taken: wait a moment rather than spin on the waiting connection.
  if (!refused || !s.spare.valid()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void acceptLoop(std::shared_ptr<State> s) {
  pollfd fds[2] = {{s->listener.get(), POLLIN, 0}, {s->wakeRead.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    base::Fd fd(::accept4(s->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EMFILE || errno == ENFILE) {
        shed(*s);
      } else if (errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    auto c = std::make_shared<Conn>();
    c->fd = std::move(fd);
    {
      std::lock_guard lock(s->mu);
      if (s->conns.size() >= s->maxConns) {
        // Refused at once, on this thread: a fresh socket's buffer takes one line unblocked.
        (void)WriteAll(c->fd.get(), tooMany(s->maxConns));
        continue;
      }
      s->conns.insert(c);
    }
    std::thread(serveConn, s, c).detach();
  }
}

// The soft descriptor limit raised to the hard one (once per process); the connection bound
// that then fits below it.
size_t connectionBound() {
  static const rlim_t limit = [] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return rlim_t(1024);
    if (rl.rlim_cur < rl.rlim_max) {
      rlimit raised = rl;
      raised.rlim_cur = rl.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    return rl.rlim_cur;
  }();
  return std::max<size_t>(1, std::min<size_t>(kMaxConnections, size_t(limit / 4)));
}

base::Status prepareFolder(const std::string& dir) {
  std::error_code ec;
  if (std::filesystem::create_directories(dir, ec); ec)
    return base::Fail(fmt::format("mkdir {}: {}", dir, ec.message()));
  // The folder is ours alone, so nobody else can even reach the socket.
  if (::chmod(dir.c_str(), 0700) != 0)
    return base::Fail(fmt::format("chmod {}: {}", dir, base::ErrnoText(errno)));
  return base::Ok();
}

// Hands events to the wrapped shell and to the socket's subscribers.
class TeeShell : public app::Shell {
 public:
  TeeShell(std::shared_ptr<app::Shell> inner, std::weak_ptr<SocketServer> server)
      : inner_(std::move(inner)), server_(std::move(server)) {}
  void Emit(const std::string& name, const Json& args) override {
    if (auto s = server_.lock()) s->Publish(name, args);
    inner_->Emit(name, args);
  }
  void Quit() override { inner_->Quit(); }
  void ShowWindow() override { inner_->ShowWindow(); }
  void HideWindow() override { inner_->HideWindow(); }
  void UnminimiseWindow() override { inner_->UnminimiseWindow(); }
  base::Result<std::string> MessageDialog(const app::DialogOptions& o) override {
    return inner_->MessageDialog(o);
  }
  base::Status OpenURL(const std::string& url) override { return inner_->OpenURL(url); }
  void SetupTray() override { inner_->SetupTray(); }
  void SetTrayVisible(bool visible) override { inner_->SetTrayVisible(visible); }
  void QuitTray() override { inner_->QuitTray(); }
  bool ShowTrayNotification(const std::string& title, const std::string& text) override {
    return inner_->ShowTrayNotification(title, text);
  }
  bool TrayAvailable() override { return inner_->TrayAvailable(); }

 private:
  std::shared_ptr<app::Shell> inner_;
  std::weak_ptr<SocketServer> server_;
};

}  // namespace

base::Result<std::shared_ptr<SocketServer>> SocketServer::Listen(
    const std::string& path, std::shared_ptr<app::Bindings> bindings, uid_t allowedUid) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return base::Fail(fmt::format("socket path too long: {}", path));
  path.copy(addr.sun_path, path.size());
  if (auto st = prepareFolder(std::filesystem::path(path).parent_path()); !st)
    return base::Fail(st.error());

  auto s = std::make_shared<State>();
  s->path = path;
  s->bindings = std::move(bindings);
  s->allowed = allowedUid;
  s->maxConns = connectionBound();
  s->spare = base::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  s->listener = base::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s->listener.valid()) return base::Fail(fmt::format("socket: {}", base::ErrnoText(errno)));
  ::unlink(path.c_str());
  // Created with no permissions for others from the first moment, then bound.
  const mode_t old = ::umask(0177);
  const int rc = ::bind(s->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int bindErr = errno;
  ::umask(old);
  if (rc != 0) return base::Fail(fmt::format("bind {}: {}", path, base::ErrnoText(bindErr)));
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(s->listener.get(), 16) != 0) {
    return base::Fail(fmt::format("listen {}: {}", path, base::ErrnoText(errno)));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0)
    return base::Fail(fmt::format("pipe: {}", base::ErrnoText(errno)));
  s->wakeRead = base::Fd(wake[0]);
  s->wakeWrite = base::Fd(wake[1]);
  std::thread(acceptLoop, s).detach();
  return std::shared_ptr<SocketServer>(new SocketServer(s));
}

SocketServer::~SocketServer() {
  ::unlink(state_->path.c_str());
  (void)!::write(state_->wakeWrite.get(), "x", 1);
  std::lock_guard lock(state_->mu);
  for (const auto& c : state_->conns) c->close();
}

void SocketServer::Publish(const std::string& name, const Json& args) {
  const std::string frame = wireLine(Json{{"event", name}, {"args", args}});
  std::lock_guard lock(state_->mu);
  for (const auto& c : state_->conns) {
    {
      std::lock_guard cl(c->mu);
      if (!c->subscribed || c->closed) continue;
      if (c->queue.size() < kMaxQueued) {
        c->queue.push_back(frame);
        c->cv.notify_all();
        continue;
      }
    }
    c->close();  // hopelessly behind: it will miss events, so it must not pretend otherwise
  }
}

std::shared_ptr<app::Shell> SocketServer::Tee(std::shared_ptr<app::Shell> inner) {
  return std::make_shared<TeeShell>(std::move(inner), weak_from_this());
}

}  // namespace kelvarion::ipc
