#include "bridge/serve.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/app.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "bridge/shell.h"
#include "ipc/lock.h"
#include "ipc/server.h"
#include "ipc/wire.h"
#include "paths/paths.h"

namespace kelvarion::bridge {
namespace {

// SIGINT and SIGTERM only write a byte here; a thread turns it into Quit. The signal
// mask is left alone, so the servers this process starts inherit none of it.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char b = 1;
  (void)!::write(signalPipe[1], &b, 1);
}

void watchSignals(std::shared_ptr<app::App> app) {
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::thread([app] {
    char b;
    while (::read(signalPipe[0], &b, 1) == 1) app->Quit();
  }).detach();
}

bool looksLikeToken(const std::string& t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

base::Result<std::string> ServeToken(bool fresh) {
  if (std::string t = base::Getenv("KELVARION_TOKEN"); !t.empty()) return t;
  const std::string path = paths::Join({paths::AppDataRoot(), "serve-token"});
  if (!fresh) {
    if (auto kept = base::ReadFile(path); kept && looksLikeToken(base::TrimSpace(*kept)))
      return base::TrimSpace(*kept);
  }
  const std::string token = MakeToken();
  // Written beside and renamed into place, readable by this user only from the start.
  const std::string temp = path + ".new";
  base::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid() || ::fchmod(fd.get(), 0600) != 0 ||
      ::write(fd.get(), token.data(), token.size()) != ssize_t(token.size()) ||
      ::fsync(fd.get()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return base::Fail(fmt::format("keep the token in {}: {}", path, base::ErrnoText(err)));
  }
  return token;
}

int RunServe(const ServeOptions& options) {
  // One owner per data folder; held until the process ends.
  auto lock = ipc::TryLockDataRoot("serve");
  if (!lock) {
    std::fprintf(stderr, "Error: %s\n", lock.error().message().c_str());
    return 1;
  }
  auto token = ServeToken(options.newToken);
  if (!token) {
    std::fprintf(stderr, "Error: %s\n", token.error().message().c_str());
    return 1;
  }
  auto app = app::App::NewApp();
  auto bindings = std::make_shared<app::Bindings>(app);
  auto server = Server::Listen(options.listen, *token, bindings, options.assets);
  if (!server) {
    std::fprintf(stderr, "Error: %s\n", server.error().message().c_str());
    return 1;
  }
  std::shared_ptr<app::Shell> shell = std::make_shared<BridgeShell>(**server, options.openURL);
  // The command line reaches this copy through the per-user socket.
  auto socket = ipc::SocketServer::Listen(ipc::SocketPath(), bindings);
  if (socket) {
    shell = (*socket)->Tee(shell);
  } else {
    base::LogWarn("commands cannot reach this copy: {}", socket.error().message());
  }
  app->startup(shell);
  watchSignals(app);
  std::printf("Kelvarion is serving on %s\n", (*server)->URL().c_str());
  std::fflush(stdout);

  (*server)->Run();  // until Quit stops it
  app->shutdown();
  // The shutdown ends the process shortly; nothing else may run static destructors
  // under the tasks that are still alive.
  std::fflush(nullptr);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::_Exit(0);
}

}  // namespace kelvarion::bridge
