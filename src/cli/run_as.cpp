/*
 * Resolves the account named by --as or KELVARION_RUN_AS through the password database, and
 * switches the process to it. RequestedAccount decides whether a switch is needed at all;
 * BecomeAccount then performs it.
 */
#include "cli/run_as.h"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/quote.h"

namespace kelvarion::cli {
namespace {

std::optional<Account> lookup(const std::string& name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  uid_t uid = 0;
  // A name made only of digits is a uid ("1000"); anything else, or a number too large for uid_t,
  // is looked up as a login name.
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), uid);
  if (ec == std::errc() && end == name.data() + name.size()) {
    ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  } else {
    ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  }
  if (found == nullptr) return std::nullopt;
  // A null home directory becomes "".
  return Account{pw.pw_name, pw.pw_uid, pw.pw_gid, pw.pw_dir != nullptr ? pw.pw_dir : ""};
}

}  // namespace

base::Result<std::optional<Account>> RequestedAccount(const std::string& as) {
  const bool fromOption = !as.empty();
  const std::string name = fromOption ? as : base::Getenv("KELVARION_RUN_AS");
  if (name.empty()) return std::nullopt;
  // For a non-root process, the environment variable is ignored.
  if (::geteuid() != 0 && !fromOption) return std::nullopt;
  const std::optional<Account> a = lookup(name);
  if (!a) return base::Fail(fmt::format("--as: no user {}", base::Quote(name)));
  // A non-root user may name only their own account, which then means no switch.
  if (::geteuid() != 0) {
    if (a->uid == ::geteuid()) return std::nullopt;
    return base::Fail(
        fmt::format("--as {} needs root: Kelvarion runs as you already", base::Quote(name)));
  }
  // Root asking for root needs no switch either.
  if (a->uid == 0) return std::nullopt;
  return a;
}

base::Status BecomeAccount(const Account& a) {
  // Groups before the group id before the user id: each step needs the privilege the next
  // one gives up.
  if (::initgroups(a.name.c_str(), a.gid) != 0 || ::setgid(a.gid) != 0 || ::setuid(a.uid) != 0) {
    return base::Fail(fmt::format("become {}: {}", a.name, base::ErrnoText(errno)));
  }
  ::setenv("HOME", a.home.c_str(), 1);
  ::setenv("USER", a.name.c_str(), 1);
  ::setenv("LOGNAME", a.name.c_str(), 1);
  // These are dropped so that paths fall back to the new HOME.
  for (const char* old :
       {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    ::unsetenv(old);
  return base::Ok();
}

}  // namespace kelvarion::cli
