// A running bridge over a manager with fake engines (manager/fake_test_support.h), and a raw
// connection to it for requests a well-behaved client would not send.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/bridge_test_support.h"
#include "manager/fake_test_support.h"

namespace kelvarion::bridge::testing {

struct BridgeFixture : BridgeHarness {
  manager::testing::Fixture f;
  BridgeFixture() {
    Start([this](std::shared_ptr<manager::EventSink> sink)
              -> base::Result<std::shared_ptr<manager::Manager>> {
      auto m = manager::Manager::New(std::move(sink), f.MakeDeps());
      if (m) f.m = *m;
      return m;
    });
  }
};

// A raw connection, for requests a well-behaved client would not send: a head alone, a
// stream left open, a body the server does not want. Sends and reads give up after 20 s.
class RawConn {
 public:
  explicit RawConn(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect");
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  ~RawConn() { ::close(fd_); }

  void Send(const std::string& text) { (void)!::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // Sends `bytes` bytes of 'a' (no line feed among them) from a small buffer, until the
  // server stops taking them; how many it took.
  uint64_t SendFiller(uint64_t bytes) {
    static const std::string chunk(64 << 10, 'a');
    uint64_t sent = 0;
    while (sent < bytes) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - sent));
      const ssize_t put = ::send(fd_, chunk.data(), n, MSG_NOSIGNAL);
      if (put <= 0) break;
      sent += static_cast<uint64_t>(put);
    }
    return sent;
  }
  // Tells the server that nothing more comes.
  void EndSending() { ::shutdown(fd_, SHUT_WR); }
  // Reads until `until` has arrived (or the connection ends); all read so far.
  std::string ReadUntil(std::string_view until) {
    char buf[4096];
    while (got_.find(until) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // Reads until the server ends the connection; all read, and whether it ended (rather
  // than the read failing or timing out).
  std::pair<std::string, bool> ReadToEnd() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {got_, n == 0};
      got_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string got_;
};

}  // namespace kelvarion::bridge::testing
