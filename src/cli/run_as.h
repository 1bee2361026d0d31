// Acting as another account. PostgreSQL, MariaDB and MySQL refuse to run as root, and a
// container or CI image often has nobody else: as root, `--as USER` (or KELVARION_RUN_AS)
// makes a command work as USER for good — its data folder under USER's home (or
// KELVARION_DATA_DIR), its instances, the engine servers it starts.
//
// Only for a process that has not started a thread yet.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace kelvarion::cli {

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// The account to become: the one `as` names (a login name or a numeric id), else the one
// KELVARION_RUN_AS names; nullopt when neither does, when this process is not root (the
// variable is then ignored, and `as` may only name the account already in use), or when
// the account is root itself. Fails with "--as: no user \"NAME\"" for an unknown account,
// and "--as USER needs root: …" when an ordinary user asks for another account.
[[nodiscard]] base::Result<std::optional<Account>> RequestedAccount(const std::string& as);

// Becomes `a` for the rest of the process: its groups, group and user id, and HOME, USER,
// LOGNAME; the XDG folders of the old account (runtime, data, config, cache, state) are
// forgotten, so that the data folder and the socket are `a`'s own.
[[nodiscard]] base::Status BecomeAccount(const Account& a);

}  // namespace kelvarion::cli
