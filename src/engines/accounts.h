// The accounts of a MySQL-family server (MySQL, MariaDB) and how the program reaches them.
//
// The server reads an init file of the instance's at every start, before it serves any
// client: it gives "root" (from localhost, 127.0.0.1 and ::1) the instance's password and
// removes what would let anyone in without one (anonymous accounts, the install tool's
// root account for this machine's name). The program's own tools (the stop, the live
// password change) read the password from a client option file; both files are the
// owner's alone, so the password never reaches a process's arguments.
//
// Stateless; callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/domain.h"

namespace kelvarion::engines {

// The init file's text for `password`; `hostName` is this machine's name.
[[nodiscard]] std::string AccountsInitSQL(std::string_view password, std::string_view hostName);

// "--init-file=<ConfigDir>/init.sql", for the server's command line.
[[nodiscard]] std::string InitFileArgument(const domain::Instance& in);
// "--defaults-extra-file=<ConfigDir>/client.cnf": the first argument of a client tool.
[[nodiscard]] std::string ClientOptionsArgument(const domain::Instance& in);

// The server's arguments: its defaults file's (`defaults`), then the init file's when the
// instance has a password.
[[nodiscard]] std::vector<std::string> ServerArgs(const domain::Instance& in, std::string defaults);
// A client tool's arguments: the option file's first when the server's files hold a
// password, then `args`.
[[nodiscard]] std::vector<std::string> AdminArgs(const domain::Instance& in,
                                                 std::vector<std::string> args);

// Writes the init file and the client option file for in.Password (nothing for none).
[[nodiscard]] base::Status WriteAccountFiles(const domain::Instance& in);
// The managed configuration of a MySQL-family server: my.cnf with the text `myCnf` (its
// folders made as WriteManagedConfig does), the user's my.user.cnf with `userCnf` when it
// does not exist yet (managed keys set there reported in the instance's log), then the
// account files.
[[nodiscard]] base::Status WriteServerConfig(const domain::Instance& in, std::string_view myCnf,
                                             std::string_view userCnf);
// The user's option file of a MySQL-family instance, which my.cnf takes in first.
[[nodiscard]] std::string UserOptionFilePath(const domain::Instance& in);
// The option names (NormalKey form) that are the program's in a MySQL-family my.cnf.
[[nodiscard]] const std::vector<std::string>& OptionFileManagedKeys();

// Has the server executable `server` read the option files that a start of `in` with the
// managed text `myCnf` would read (so the user's file as it now stands), with `flags` that
// make it start nothing (MariaDB: --help --verbose; MySQL: --validate-config). That text
// goes to a file of its own for the check, removed after it: my.cnf stays as the running
// server read it. Fails with the server's error lines, "the server refuses the settings:
// <lines>", when it ends with a failure or says [ERROR] (MariaDB's status passes some bad
// values, such as a storage engine's, that it says [ERROR] about).
[[nodiscard]] base::Status CheckOptionFiles(const domain::Instance& in, const std::string& server,
                                            std::string_view myCnf,
                                            const std::vector<std::string>& flags);

// The password of the client option file in `configDir`: the one the server was last
// started with ("" for none).
[[nodiscard]] std::string ClientOptionsPassword(const std::string& configDir);

// Gives the running server of `in` the password in.Password over the network, as "root"
// with the password it has now (the option file's), with the client tool `client`; then
// writes both files anew. Succeeds at once when the password is unchanged.
[[nodiscard]] base::Status ChangeAccountsPassword(const domain::Instance& in,
                                                  const base::Result<std::string>& client);

}  // namespace kelvarion::engines
