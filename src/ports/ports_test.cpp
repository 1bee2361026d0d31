#include "ports/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

TEST(Ports, DefaultPorts) {
  EXPECT_EQ(DefaultPort("postgresql"), 5432);
  EXPECT_EQ(DefaultPort("redis"), 6379);
  EXPECT_EQ(DefaultPort("mysql"), 3306);
  EXPECT_EQ(DefaultPort("mariadb"), 3306);
  EXPECT_EQ(DefaultPort("oracle"), 0);
}

TEST(Ports, AvailabilityFollowsListenersAndBoundSockets) {
  HeldPort listening(true);
  EXPECT_FALSE(IsAvailable(listening.port()));
  HeldPort boundOnly(false);  // bound, not listening: cannot be bound again
  EXPECT_FALSE(IsAvailable(boundOnly.port()));

  int freed;
  {
    HeldPort gone(true);
    freed = gone.port();
  }
  EXPECT_TRUE(IsAvailable(freed));
  for (int bad : {0, -1, 65536, 70000}) EXPECT_FALSE(IsAvailable(bad)) << bad;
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
  for (int i = 0; i < 500; ++i) all.insert(20000 + i);
  EXPECT_EQ(FindNextAvailableWithExclusions(20000, all), -1);

  const int nearTop = FindNextAvailableWithExclusions(65530, {});
  EXPECT_LE(nearTop, 65535);
}

}  // namespace
}  // namespace kelvarion::ports
