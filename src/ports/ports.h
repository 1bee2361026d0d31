// Default ports of the engines and probes of 127.0.0.1 ports.
//
// Probing never fails as such: any error of connecting or listening is an answer. All
// functions are safe to call from any thread.
#pragma once

#include <set>
#include <string>

namespace kelvarion::ports {

// 5432 for "postgresql", 6379 for "redis", 3306 for "mysql" and "mariadb"; 0 for any
// other text.
[[nodiscard]] int DefaultPort(const std::string& engine);

// True when nothing answers on 127.0.0.1:port within 100 ms and the port can be listened
// on. Listening uses SO_REUSEADDR, as the engines do, so a port whose old connections
// linger in TIME_WAIT counts as free.
[[nodiscard]] bool IsAvailable(int port);

// The first port from `first` up to first + 499 that is not in `skip` and IsAvailable;
// -1 when none is.
[[nodiscard]] int FindNextAvailableWithExclusions(int first, const std::set<int>& skip = {});

}  // namespace kelvarion::ports
