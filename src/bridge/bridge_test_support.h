// A running bridge for tests: an application over the manager the test makes, served on a
// free port of 127.0.0.1 with the token "secret-token", stopped when the test ends.
#pragma once

#include <httplib.h>

#include <stdexcept>
#include <thread>

#include "app/app.h"
#include "bridge/server.h"
#include "bridge/shell.h"

namespace kelvarion::bridge::testing {

class BridgeHarness {
 public:
  using NewManager = std::function<base::Result<std::shared_ptr<manager::Manager>>(
      std::shared_ptr<manager::EventSink>)>;

  std::shared_ptr<app::App> app;
  std::unique_ptr<Server> server;
  std::string token = "secret-token";

  void Start(NewManager newManager) {
    app::Options o;
    o.newManager = std::move(newManager);
    o.exit = [](int) {};
    app = app::App::NewApp(std::move(o));
    auto s = Server::Listen({"127.0.0.1", 0}, token, std::make_shared<app::Bindings>(app),
                            [](std::string_view path) -> std::optional<StaticFile> {
                              if (path == "index.html") {
                                return StaticFile{
                                    "text/html",
                                    "<html><head><meta name=\"kelvarion-bridge\" content=\"\" />"
                                    "<title>K</title></head></html>"};
                              }
                              if (path == "assets/app.js")
                                return StaticFile{"text/javascript", "console.log(1)"};
                              return std::nullopt;
                            });
    if (!s) throw std::runtime_error(s.error().message());
    server = std::move(*s);
    shell_ = std::make_shared<BridgeShell>(*server, [](const std::string&) { return base::Ok(); });
    app->startup(shell_);
    runner_ = std::thread([this] { server->Run(); });
  }

  ~BridgeHarness() {
    if (server) server->Stop();
    if (runner_.joinable()) runner_.join();
    if (reader_.joinable()) reader_.join();
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(60, 0);
    return c;
  }
  httplib::Result call(const std::string& method, const std::string& body, const std::string& tok) {
    httplib::Headers h;
    if (!tok.empty()) h.emplace("Authorization", "Bearer " + tok);
    return client().Post("/api/call/" + method, h, body, "application/json");
  }
  domain::Json callOK(const std::string& method, const std::string& body) {
    auto r = call(method, body, token);
    if (!r || r->status != 200) throw std::runtime_error(method + " failed");
    return domain::Json::parse(r->body);
  }

  // Reads the event stream on a thread of its own until the server stops.
  void ReadEvents() {
    reader_ = std::thread([this] {
      client().Get("/api/events?token=" + token, [this](const char* data, size_t len) {
        std::lock_guard lock(streamMu_);
        stream_.append(data, len);
        return true;
      });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the stream subscribe
  }
  // What the event stream has received so far.
  std::string Events() {
    std::lock_guard lock(streamMu_);
    return stream_;
  }
  // Stops the server and returns everything the event stream received.
  std::string StopAndTakeEvents() {
    server->Stop();
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(streamMu_);
    return stream_;
  }

 private:
  std::shared_ptr<BridgeShell> shell_;
  std::thread runner_;
  std::thread reader_;
  std::mutex streamMu_;
  std::string stream_;
};

}  // namespace kelvarion::bridge::testing
