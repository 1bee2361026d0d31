// Every probe of 127.0.0.1 ports: the loopback dial, the
// TCP probe, the listen test. Nothing else in the program connects to or binds a loopback
// port to learn about it.
//
// Probing never fails as such: any error of connecting or listening is an answer; only
// DialLoopback, which hands over the connection, says why it got none. All functions are
// safe to call from any thread.
#pragma once

#include <chrono>
#include <set>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace kelvarion::ports {

// True when nothing answers on 127.0.0.1:port within 100 ms and the port can be listened
// on. Listening uses SO_REUSEADDR, as the engines do, so a port whose old connections
// linger in TIME_WAIT counts as free.
[[nodiscard]] bool IsAvailable(int port);

// A TCP connection to 127.0.0.1:port made within `timeout`, in blocking mode once made.
// Fails with "socket: <reason>", "connect: <reason>" or "connect: timed out".
[[nodiscard]] base::Result<base::Fd> DialLoopback(int port, std::chrono::milliseconds timeout);

// Whether something accepts TCP connections on 127.0.0.1:port within `timeout`.
[[nodiscard]] bool TCPProbe(int port, std::chrono::milliseconds timeout);

// Whether 127.0.0.1:port can be bound and listened on right now (the socket is closed at
// once). Binds with SO_REUSEADDR, as the engines do, so a port whose old connections
// linger in TIME_WAIT counts as free.
[[nodiscard]] bool CanListen(int port);

// The first port from `first` up to first + 499 (and no higher than 65535) that is not in
// `skip` and IsAvailable; -1 when none is.
[[nodiscard]] int FindNextAvailableWithExclusions(int first, const std::set<int>& skip = {});

}  // namespace kelvarion::ports
