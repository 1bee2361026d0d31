// Port validation and the health probes against real sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "engines/mariadb/mariadb.h"
#include "engines/mysql/mysql.h"
#include "engines/postgres/postgres.h"
#include "engines/redis/redis.h"
#include "engines/support.h"
#include "support/engine_mirror.h"

namespace kelvarion::engines {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A listener on a free port of 127.0.0.1 that hands each accepted connection to `serve`.
class Listener {
 public:
  // Binds to port 0 and reads the port the kernel chose back through getsockname. Any failing step
  // throws before the thread starts, so a Listener that exists always has a listening socket and a
  // known port.
  explicit Listener(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_.get(), 8) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listen failed");
    }
    port_ = ntohs(addr.sin_port);
    // The accept thread serves one connection at a time and calls serve_ on its own thread. A
    // serve_ that blocks delays every later accept and the destructor's join.
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd p{fd_.get(), POLLIN, 0};
        // The 50 ms poll bounds how long the thread takes to notice done_. A time-out or a poll
        // error just loops back to check the flag again.
        if (::poll(&p, 1, 50) <= 0) continue;
        // conn closes when it leaves scope, after serve_ returns. So the client sees end of stream
        // only once the handler is finished.
        base::Fd conn(::accept(fd_.get(), nullptr, nullptr));
        if (conn.valid()) serve_(conn.get());
      }
    });
  }
  // Setting done_ before the join lets the loop end within one poll period plus whatever the
  // running serve_ still takes. fd_ is destroyed after the join, so the thread never polls a
  // closed descriptor.
  ~Listener() {
    done_ = true;
    thread_.join();
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  base::Fd fd_;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

domain::Instance onPort(int port, const std::string& version = "0") {
  domain::Instance in;
  in.Port = port;
  in.Version = version;
  return in;
}

TEST(ValidatePort, RangeAndBindTest) {
  // Every one of these ports lies outside 1024–65535, so each must fail on the range check with
  // the range message, never the in-use one.
  for (int port : {1023, 65536, 0, -1}) {
    auto s = ValidatePort(port);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "port " + std::to_string(port) + " out of valid range");
  }
  // The range ends are valid: only the bind test can refuse them.
  for (int port : {1024, 65535}) {
    auto s = ValidatePort(port);
    if (!s) {
      EXPECT_EQ(s.error().message(), "port " + std::to_string(port) + " is already in use");
    }
  }

  // The listener holds its port open, so the bind test must refuse it. The handler ignores any
  // connection.
  Listener busy([](int) {});
  auto s = ValidatePort(busy.port());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "port " + std::to_string(busy.port()) + " is already in use");

  const int free = testing::FreePort();
  EXPECT_TRUE(ValidatePort(free));
}

TEST(ValidatePort, APortInTimeWaitCountsAsFree) {
  // The listening side closes first, so its port's connection sits in TIME_WAIT, as after a
  // server stopped.
  int port = 0;
  {
    base::Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(server.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port comes from FreePort but is bound here explicitly, with SO_REUSEADDR set just above,
    // so it is known before the server closes.
    port = testing::FreePort();
    sockaddr_in addr = loopback(port);
    ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(server.get(), 1), 0);
    auto client = ports::DialLoopback(port, 500ms);
    ASSERT_TRUE(client);
    // Closing the accepted connection and the listener before the client means the server side
    // closes first. That leaves the connection in TIME_WAIT on that port.
    base::Fd conn(::accept(server.get(), nullptr, nullptr));
    conn.reset();
    server.reset();
    std::this_thread::sleep_for(50ms);
  }
  // A port whose last connection is only in TIME_WAIT must pass as free.
  EXPECT_TRUE(ValidatePort(port)) << "port " << port;
}

TEST(Probes, TCPConnectForMySQLAndMariaDBAndThePostgresFallback) {
  Listener any([](int) {});
  // Nothing listens on this port, so every probe aimed at it should fail to connect.
  const int closed = testing::FreePort();
  testing::EngineSandbox box;  // no engine: PostgreSQL's probe falls back to TCP
  EXPECT_TRUE(mysql::Adapter().IsRunning(onPort(any.port())));
  EXPECT_TRUE(mariadb::Adapter().IsRunning(onPort(any.port())));
  EXPECT_TRUE(postgres::Adapter().IsRunning(onPort(any.port())));
  EXPECT_FALSE(mysql::Adapter().IsRunning(onPort(closed)));
  EXPECT_FALSE(mariadb::Adapter().IsRunning(onPort(closed)));
  EXPECT_FALSE(postgres::Adapter().IsRunning(onPort(closed)));
}

// PostgreSQL answers once its live process says "ready" (or "standby") in its process file
// and its port accepts; a file naming a gone process leaves the port alone to answer.
TEST(Probes, PostgresReadinessFromItsProcessFileAndPort) {
  testing::EngineSandbox box;
  Listener any([](int) {});
  const int closed = testing::FreePort();
  const int live = static_cast<int>(::getpid());
  // The child exits at once and is reaped, so its id names no live process unless the system
  // reuses it.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const int gone = static_cast<int>(child);  // reaped: no process has that id now
  struct Case {
    const char* name;
    std::optional<int> pid;  // no process file when absent
    std::string status;      // line 8, padded as the server pads it
    int port;
    bool running;
  };
  // With a live pid, only "ready" or "standby" together with an open port count as running. With a
  // gone pid, the "starting" status is ignored and the open port alone decides, so that case
  // expects true.
  const Case cases[] = {
      {"ready", live, "ready   ", any.port(), true},
      {"standby", live, "standby ", any.port(), true},
      {"starting", live, "starting", any.port(), false},
      {"stopping", live, "stopping", any.port(), false},
      {"no status line yet", live, "", any.port(), false},
      {"ready, port closed", live, "ready   ", closed, false},
      {"file of a gone process", gone, "starting", any.port(), true},
      {"no file", std::nullopt, "", any.port(), true},
      {"no file, port closed", std::nullopt, "", closed, false},
  };
  for (const Case& c : cases) {
    domain::Instance in = box.NewInstance(domain::kPostgreSQL, "16.4");
    in.Port = c.port;
    fs::create_directories(in.DataDir);
    if (c.pid) {
      std::string text =
          fmt::format("{}\n{}\n1700000000\n{}\n\n127.0.0.1\n  0 0\n", *c.pid, in.DataDir, c.port);
      if (!c.status.empty()) text += c.status + "\n";
      testing::WriteFile(fs::path(in.DataDir) / "postmaster.pid", text);
    }
    EXPECT_EQ(postgres::Adapter().IsRunning(in), c.running) << c.name;
  }
}

TEST(Probes, RedisNeedsATimelyPong) {
  std::string received;
  // Each handler reads the request once, up to 64 bytes, and stores it before writing the canned
  // reply. So received is already set by the time the probe has read that reply.
  const auto replying = [&received](std::string reply) {
    return [&received, reply](int fd) {
      char buf[64];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) received.assign(buf, static_cast<size_t>(n));
      (void)!::write(fd, reply.data(), reply.size());
    };
  };
  Listener pong(replying("+PONG\r\n"));
  EXPECT_TRUE(redis::Adapter().IsRunning(onPort(pong.port())));
  // The probe sends PING as a one-element array of bulk strings.
  EXPECT_EQ(received, "*1\r\n$4\r\nPING\r\n");

  // An error reply, even one that arrives promptly, means not running.
  Listener error(replying("-NOAUTH Authentication required.\r\n"));
  EXPECT_FALSE(redis::Adapter().IsRunning(onPort(error.port())));

  // Accepts, then says nothing until the probe has given up.
  Listener silent([](int fd) {
    // The handler waits up to 2 s for the peer to hang up, longer than the probe waits. When the
    // probe closes its end, POLLRDHUP ends the wait early.
    pollfd p{fd, POLLRDHUP, 0};
    ::poll(&p, 1, 2000);
  });
  EXPECT_FALSE(redis::Adapter().IsRunning(onPort(silent.port())));

  // A refused connection gives no reply at all, so the probe reports false.
  EXPECT_FALSE(redis::Adapter().IsRunning(onPort(testing::FreePort())));
}

}  // namespace
}  // namespace kelvarion::engines
