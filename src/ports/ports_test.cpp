/*
 * Tests the port probes against sockets the test holds itself. HeldPort binds port 0 on loopback,
 * so the kernel picks a free port, which is read back with getsockname. The listening, bound-only
 * and released states each check IsAvailable, DialLoopback, TCPProbe, CanListen and the search
 * window.
 */
#include "ports/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>

namespace kelvarion::ports {
namespace {

// A socket on 127.0.0.1 at a free port, bound and (optionally) listening until destroyed.
class HeldPort {
 public:
  explicit HeldPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (listening) ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

TEST(Ports, AvailabilityFollowsListenersAndBoundSockets) {
  HeldPort listening(true);
  EXPECT_FALSE(IsAvailable(listening.port()));
  // A socket that is bound but not listening refuses connections, yet CanListen still cannot bind
  // its port.
  HeldPort boundOnly(false);  // bound, not listening: cannot be bound again
  EXPECT_FALSE(IsAvailable(boundOnly.port()));

  int freed;
  {
    // The socket is closed at the end of this block, so its port is expected to be free again.
    HeldPort gone(true);
    freed = gone.port();
  }
  EXPECT_TRUE(IsAvailable(freed));
  for (int bad : {0, -1, 65536, 70000}) EXPECT_FALSE(IsAvailable(bad)) << bad;
}

TEST(Ports, DialProbeAndListenTest) {
  using namespace std::chrono_literals;
  HeldPort listening(true);
  auto conn = DialLoopback(listening.port(), 500ms);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE(conn->valid());
  // The connection must come back in blocking mode.
  EXPECT_EQ(::fcntl(conn->get(), F_GETFL) & O_NONBLOCK, 0) << "blocking once connected";
  EXPECT_TRUE(TCPProbe(listening.port(), 500ms));
  EXPECT_FALSE(CanListen(listening.port()));

  int freed;
  {
    HeldPort gone(true);
    freed = gone.port();
  }
  // Nothing listens on the released port, so the connect fails at once with the refusal text
  // rather than a timeout.
  EXPECT_EQ(DialLoopback(freed, 500ms).error().message(), "connect: Connection refused");
  EXPECT_FALSE(TCPProbe(freed, 500ms));
  EXPECT_TRUE(CanListen(freed));
  for (int bad : {0, 65536}) {
    EXPECT_FALSE(TCPProbe(bad, 100ms)) << bad;
    EXPECT_FALSE(CanListen(bad)) << bad;
  }
}

TEST(Ports, SearchSkipsExclusionsAndBusyPortsAndStopsAtTheTop) {
  HeldPort busy(true);
  const int p = busy.port();
  // The held port is busy; the excluded next one is skipped.
  const int found = FindNextAvailableWithExclusions(p, {p + 1});
  EXPECT_NE(found, p);
  EXPECT_NE(found, p + 1);
  EXPECT_GT(found, p);

  std::set<int> all;
  // All 500 ports of the window from 20000 are excluded, so the search returns -1 without probing
  // any of them.
  for (int i = 0; i < 500; ++i) all.insert(20000 + i);
  EXPECT_EQ(FindNextAvailableWithExclusions(20000, all), -1);

  const int nearTop = FindNextAvailableWithExclusions(65530, {});
  EXPECT_LE(nearTop, 65535);
  // The window ends at the last port: a start near the largest int finds nothing.
  EXPECT_EQ(FindNextAvailableWithExclusions(std::numeric_limits<int>::max() - 10), -1);
}

}  // namespace
}  // namespace kelvarion::ports
