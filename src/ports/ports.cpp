#include "ports/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>

namespace kelvarion::ports {
namespace {

// Closes the socket when it leaves scope.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

bool loopbackAddress(int port, sockaddr_in& addr) {
  if (port <= 0 || port > 65535) return false;
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return true;
}

// Whether a TCP connection to 127.0.0.1:port is accepted within the time-out.
bool answers(int port, int timeoutMs) {
  sockaddr_in addr;
  if (!loopbackAddress(port, addr)) return false;
  Socket s;
  if (s.fd() < 0) return false;
  ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) | O_NONBLOCK);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{s.fd(), POLLOUT, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

bool canListen(int port) {
  sockaddr_in addr;
  if (!loopbackAddress(port, addr)) return false;
  Socket s;
  if (s.fd() < 0) return false;
  const int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  return ::listen(s.fd(), 1) == 0;
}

}  // namespace

int DefaultPort(const std::string& engine) {
  static const std::map<std::string, int> defaultPorts = {
      {"postgresql", 5432}, {"redis", 6379}, {"mysql", 3306}, {"mariadb", 3306}};
  const auto it = defaultPorts.find(engine);
  return it == defaultPorts.end() ? 0 : it->second;
}

bool IsAvailable(int port) { return !answers(port, 100) && canListen(port); }

int FindNextAvailableWithExclusions(int first, const std::set<int>& skip) {
  for (int p = first; p < first + 500; ++p) {
    if (skip.contains(p)) continue;
    if (IsAvailable(p)) return p;
  }
  return -1;
}

}  // namespace kelvarion::ports
