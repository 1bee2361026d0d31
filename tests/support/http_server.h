// A real HTTP server on 127.0.0.1 for tests, on a port picked free at run time. It runs
// on its own thread from construction and is stopped by the destructor, also when the
// test fails. Register handlers on server() before calling Start().
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace kelvarion::testing {

class TestHTTPServer {
 public:
  TestHTTPServer() = default;
  TestHTTPServer(const TestHTTPServer&) = delete;
  TestHTTPServer& operator=(const TestHTTPServer&) = delete;
  ~TestHTTPServer() { Stop(); }

  httplib::Server& server() { return server_; }

  // Binds a free port on 127.0.0.1 and starts serving; returns the port.
  int Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
    return port_;
  }

  // Sleeps up to `total` inside a handler, returning early once the server is stopping,
  // so a deliberately slow handler never holds up the end of a test.
  void SlowSleep(std::chrono::milliseconds total) {
    const auto until = std::chrono::steady_clock::now() + total;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void Stop() {
    stopping_ = true;
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace kelvarion::testing
