#include "ipc/client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <thread>

#include "base/files.h"
#include "ipc/wire.h"

namespace kelvarion::ipc {

using domain::Json;

namespace {

base::Result<base::Fd> dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return base::Fail(fmt::format("socket path too long: {}", path));
  path.copy(addr.sun_path, path.size());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Fail(fmt::format("socket: {}", base::ErrnoText(errno)));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(fmt::format("connect {}: {}", path, base::ErrnoText(errno)));
  }
  return fd;
}

app::CallResult broken() {
  return {app::CallResult::Kind::kError, nullptr, "the connection to Kelvarion was lost"};
}

}  // namespace

SocketClient::SocketClient(std::string path, base::Fd fd)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      reader_(std::make_unique<LineReader>(fd_.get())) {}

base::Result<std::unique_ptr<SocketClient>> SocketClient::Connect(const std::string& path) {
  auto fd = dial(path);
  if (!fd) return base::Fail(fd.error());
  std::unique_ptr<SocketClient> c(new SocketClient(path, std::move(*fd)));
  const app::CallResult hello = c->Call("GetAppVersion", Json::array());
  if (hello.kind != app::CallResult::Kind::kOk) return base::Fail(hello.message);
  return c;
}

app::CallResult SocketClient::Call(const std::string& method, const Json& args) {
  std::lock_guard lock(mu_);
  if (!WriteAll(fd_.get(), Json{{"method", method}, {"args", args}}.dump() + "\n")) return broken();
  auto line = reader_->Next();
  if (!line) return broken();
  const Json answer = Json::parse(*line, nullptr, false);
  if (answer.is_discarded()) return broken();
  return DecodeResult(answer);
}

base::Status SocketClient::Subscribe(EventFunc fn) {
  auto fd = dial(path_);
  if (!fd) return base::Fail(fd.error());
  if (!WriteAll(fd->get(), R"({"subscribe": true})"
                           "\n"))
    return base::Fail("the connection to Kelvarion was lost");
  auto reader = std::make_shared<LineReader>(fd->get());
  auto owned = std::make_shared<base::Fd>(std::move(*fd));
  // Events may come before the confirmation; they are handed on in order all the same.
  for (;;) {
    auto line = reader->Next();
    if (!line) return base::Fail("the connection to Kelvarion was lost");
    const Json j = Json::parse(*line, nullptr, false);
    if (j.is_object() && j.contains("event")) {
      fn(j["event"].get<std::string>(), j.value("args", Json::array()));
      continue;
    }
    const app::CallResult r = DecodeResult(j);
    if (r.kind != app::CallResult::Kind::kOk) return base::Fail(r.message);
    break;
  }
  std::thread([owned, reader, fn = std::move(fn)] {
    while (auto line = reader->Next()) {
      const Json j = Json::parse(*line, nullptr, false);
      if (j.is_object() && j.contains("event") && j["event"].is_string()) {
        fn(j["event"].get<std::string>(), j.value("args", Json::array()));
      }
    }
  }).detach();
  return base::Ok();
}

}  // namespace kelvarion::ipc
