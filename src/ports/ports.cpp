/*
 * Probes loopback ports. DialLoopback connects without blocking, so the wait can be bounded, then
 * hands back a blocking socket. CanListen tries a bind and listen on a fresh socket. IsAvailable
 * needs no answer on the port and a successful listen. The search walks a window of at most 500
 * ports.
 */
#include "ports/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace kelvarion::ports {
namespace {

constexpr int kLastPort = 65535;

// SOCK_CLOEXEC keeps the probe sockets out of child processes.
base::Fd tcpSocket(int flags = 0) {
  return base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
}

bool loopbackAddress(int port, sockaddr_in& addr) {
  // Only ports 1 to 65535 are accepted, so 0, negative ports and 65536 fail before any socket is
  // made.
  if (port <= 0 || port > kLastPort) return false;
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return true;
}

}  // namespace

base::Result<base::Fd> DialLoopback(int port, std::chrono::milliseconds timeout) {
  sockaddr_in addr;
  if (!loopbackAddress(port, addr)) return base::Fail("connect: " + base::ErrnoText(EINVAL));
  base::Fd sock = tcpSocket(SOCK_NONBLOCK);
  if (!sock.valid()) return base::Fail("socket: " + base::ErrnoText(errno));
  // On a non-blocking socket connect usually returns EINPROGRESS. poll waits up to `timeout` for
  // the socket to become writable.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return base::Fail("connect: " + base::ErrnoText(errno));
    pollfd pfd{sock.get(), POLLOUT, 0};
    int rc;
    // A poll interrupted by a signal is retried with the full timeout again.
    while ((rc = ::poll(&pfd, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    if (rc == 0) return base::Fail("connect: timed out");
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the result of the finished connect, for example ECONNREFUSED when nothing
    // listens.
    if (rc < 0 || ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return base::Fail("connect: " + base::ErrnoText(err));
  }
  ::fcntl(sock.get(), F_SETFL, ::fcntl(sock.get(), F_GETFL) & ~O_NONBLOCK);
  return sock;
}

bool TCPProbe(int port, std::chrono::milliseconds timeout) {
  return DialLoopback(port, timeout).has_value();
}

bool CanListen(int port) {
  sockaddr_in addr;
  if (!loopbackAddress(port, addr)) return false;
  const base::Fd sock = tcpSocket();
  if (!sock.valid()) return false;
  const int one = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  return ::listen(sock.get(), 1) == 0;
}

bool IsAvailable(int port) {
  using namespace std::chrono_literals;
  // The probe comes first, because anything that answers means the port is taken, whatever a bind
  // would say.
  return !TCPProbe(port, 100ms) && CanListen(port);
}

int FindNextAvailableWithExclusions(int first, const std::set<int>& skip) {
  // The window ends at the last port there is: past it nothing could be offered, and a
  // `first` near the largest int must not overflow.
  const int last = first > kLastPort - 499 ? kLastPort : first + 499;
  for (int p = first; p <= last; ++p) {
    if (skip.contains(p)) continue;
    if (IsAvailable(p)) return p;
  }
  return -1;
}

}  // namespace kelvarion::ports
