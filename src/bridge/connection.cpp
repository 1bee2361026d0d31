#include "bridge/connection.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string_view>

#include "base/fd.h"

namespace kelvarion::bridge {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After a request that ends its connection: how much more of what the client sends is
// read and dropped, and for how long, before the connection is closed. Enough for any
// body the bridge accepts, so a client that sent one in full reads the answer.
constexpr size_t kLingerBytes = 1 << 20;
constexpr auto kLingerTime = std::chrono::seconds(1);
// After a request with a body this large, the memory that served it is handed back to the
// system: glibc keeps what a thread frees in that thread's arena, so a few large calls at
// once would otherwise leave the process tens of MiB larger for good.
constexpr size_t kTrimAfterBytes = 256 << 10;
// How often a connection waiting for its next request looks whether the server stops.
constexpr milliseconds kStopCheck{50};

constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 34\r\n"
    "Connection: close\r\n"
    "\r\n"
    R"({"error":"request head too large"})";
static_assert(kHeadTooLarge.size() - kHeadTooLarge.find("\r\n\r\n") - 4 == 34);

milliseconds toMillis(time_t sec, time_t usec) { return milliseconds(sec * 1000 + usec / 1000); }

// Waits up to `limit` for `events` on the socket; whether they came.
bool waitFor(int fd, short events, milliseconds limit) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (n >= 0) return n > 0 && (p.revents & events) != 0;
    if (errno != EINTR) return false;
  }
}

void ipAndPort(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  }
  ip = text;
}

// One client connection: reads through a small buffer of its own, counts a request's head
// against kMaxHeadBytes, and knows whether the request in progress ends the connection.
class Connection final : public httplib::Stream {
 public:
  Connection(int fd, milliseconds readTimeout, milliseconds writeTimeout)
      : fd_(fd), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  bool is_readable() const override {
    return pos_ < end_ || waitFor(fd_.get(), POLLIN, readTimeout_);
  }
  bool is_writable() const override { return waitFor(fd_.get(), POLLOUT, writeTimeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (headTooLarge_) return -1;
    if (pos_ == end_) {
      if (!waitFor(fd_.get(), POLLIN, readTimeout_)) return -1;
      const ssize_t n = receive();
      if (n <= 0) return n;
      pos_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, end_ - pos_);
    if (headJudged_) {
      bodyBytes_ += n;
    } else {
      // The library reads a head a byte at a time: the limit is met exactly.
      if (headBytes_ + n > kMaxHeadBytes) {
        headTooLarge_ = true;
        return -1;
      }
      headBytes_ += n;
    }
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // A head too large is answered by the connection itself, not by the library.
    if (headTooLarge_ || !is_writable()) return -1;
    return ::send(fd_.get(), ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      ipAndPort(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      ipAndPort(addr, ip, port);
  }
  socket_t socket() const override { return fd_.get(); }

  // Waits for the next request's first bytes, up to `limit`, and while `stopped` is false.
  bool WaitForRequest(milliseconds limit, const std::function<bool()>& stopped) const {
    if (pos_ < end_) return true;  // sent together with the one before
    const auto end = Clock::now() + limit;
    while (!stopped()) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
      if (left <= milliseconds::zero()) return false;
      if (waitFor(fd_.get(), POLLIN, std::min(left, kStopCheck))) return true;
    }
    return false;
  }

  void BeginRequest() {
    headBytes_ = 0;
    bodyBytes_ = 0;
    headJudged_ = false;
    closeAfter_ = false;
  }
  void HeadJudged() { headJudged_ = true; }
  void CloseAfterResponse() { closeAfter_ = true; }

  [[nodiscard]] bool HeadTooLarge() const { return headTooLarge_; }
  [[nodiscard]] size_t BodyBytes() const { return bodyBytes_; }
  // Whether the request just served leaves the connection unfit for another one.
  [[nodiscard]] bool Ends() const { return closeAfter_ || !headJudged_; }

  void AnswerHeadTooLarge() {
    // Best effort: a client that sends an endless head may never read it.
    if (waitFor(fd_.get(), POLLOUT, writeTimeout_))
      (void)!::send(fd_.get(), kHeadTooLarge.data(), kHeadTooLarge.size(), MSG_NOSIGNAL);
  }

  // Ends the sending side, then reads and drops what still comes, within the linger
  // bounds: closing with unread bytes would reset the connection, and a client may lose
  // the answer to that reset before it reads it.
  void Linger() {
    ::shutdown(fd_.get(), SHUT_WR);
    size_t dropped = end_ - pos_;
    pos_ = end_ = 0;
    const auto end = Clock::now() + kLingerTime;
    while (dropped < kLingerBytes) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
      if (left <= milliseconds::zero() || !waitFor(fd_.get(), POLLIN, left)) return;
      const ssize_t n = receive();
      if (n <= 0) return;
      dropped += static_cast<size_t>(n);
    }
  }

  void Close() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    fd_.reset();
  }

 private:
  ssize_t receive() {
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buf_.data(), buf_.size(), 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  base::Fd fd_;
  milliseconds readTimeout_;
  milliseconds writeTimeout_;
  std::array<char, 16 << 10> buf_{};
  size_t pos_ = 0;  // buf_[pos_, end_) is read from the socket, not yet by the library
  size_t end_ = 0;
  size_t headBytes_ = 0;
  size_t bodyBytes_ = 0;  // of the request in progress, as read so far
  bool headJudged_ = false;
  bool headTooLarge_ = false;
  bool closeAfter_ = false;
};

// The connection the calling worker thread serves, while it serves one.
thread_local Connection* current = nullptr;

}  // namespace

bool HttpServer::process_and_close_socket(socket_t sock) {
  Connection conn(sock, toMillis(read_timeout_sec_, read_timeout_usec_),
                  toMillis(write_timeout_sec_, write_timeout_usec_));
  current = &conn;
  const auto stopped = [this] { return svr_sock_ == INVALID_SOCKET; };
  const milliseconds keepAlive = std::chrono::seconds(keep_alive_timeout_sec_);
  bool ok = false;
  for (size_t left = keep_alive_max_count_; left > 0 && conn.WaitForRequest(keepAlive, stopped);
       --left) {
    conn.BeginRequest();
    bool closedByClient = false;
    ok = process_request(conn, /*close_connection=*/left == 1, closedByClient, nullptr);
    if (conn.BodyBytes() >= kTrimAfterBytes) ::malloc_trim(0);
    if (conn.HeadTooLarge()) {
      conn.AnswerHeadTooLarge();
      conn.Linger();
      break;
    }
    if (!ok || closedByClient) break;
    if (conn.Ends()) {
      conn.Linger();
      break;
    }
  }
  current = nullptr;
  conn.Close();
  return ok;
}

void HeadJudged() {
  if (current) current->HeadJudged();
}

void CloseAfterResponse() {
  if (current) current->CloseAfterResponse();
}

}  // namespace kelvarion::bridge
