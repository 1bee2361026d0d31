// What every command needs from the method table: calls whose failures are errors, the
// instance list, and the choice of an instance by name or id prefix.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/transport.h"
#include "domain/domain.h"

namespace kelvarion::cli {

// Exit statuses of every command.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;  // the action failed; the message is on stderr
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoInstance = 3;

class Session {
 public:
  explicit Session(Transport& t) : t_(t) {}

  [[nodiscard]] Transport& transport() { return t_; }
  // The method's result, or its error text (the page's words) as the error.
  [[nodiscard]] base::Result<domain::Json> Call(const std::string& method,
                                                domain::Json args = domain::Json::array());
  // The instances, oldest first (an empty list, never null).
  [[nodiscard]] base::Result<std::vector<domain::Json>> List();
  // The instance named `ref` (exactly, else ignoring case), else the one whose id is or
  // starts with `ref`. A not-found error when none or several match.
  [[nodiscard]] base::Result<domain::Json> Resolve(const std::string& ref);
  // Resolves every name first, so that a misspelt one stops the command before it acts.
  [[nodiscard]] base::Result<std::vector<domain::Json>> ResolveAll(
      const std::vector<std::string>& refs);

 private:
  Transport& t_;
};

// Prints "Error: <message>" on stderr; the exit status: 3 for a missing instance, else 1.
int Report(const base::Error& e);
// Prints "Error: <message>" on stderr and returns the usage status.
int UsageError(const std::string& message);

}  // namespace kelvarion::cli
