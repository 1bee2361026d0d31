/*
 * Builds the SQL and option files that give a MySQL-family server's root accounts the instance's
 * password, and the command-line arguments that point the server and its client tools at them.
 * WriteServerConfig writes my.cnf, creates the user's option file once and reports the managed
 * keys found in it, then calls WriteAccountFiles for init.sql and client.cnf. ServerArgs and
 * AdminArgs add the flags naming those files. client.cnf is read back by ClientOptionsPassword as
 * the password the server was last given, and ChangeAccountsPassword compares against it before
 * running the password statements through the client tool and rewriting both files.
 * CheckOptionFiles runs the server once against a throwaway copy of the managed text and reduces
 * its output to error lines.
 */
#include "engines/accounts.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "base/strings.h"
#include "engines/env.h"
#include "engines/support.h"
#include "engines/user_config.h"
#include "process/process.h"

namespace kelvarion::engines {
namespace {

// A string constant of SQL, for the server's default mode (the backslash escapes).
std::string sqlText(std::string_view text) { return BackslashQuoted(text, '\''); }

// The buffer is zero-filled and gethostname gets one byte less than its size, so the result always
// ends in a zero byte. A failing call leaves "", and AccountsInitSQL then adds no per-host drops.
std::string hostName() {
  char host[256] = {};
  (void)::gethostname(host, sizeof host - 1);
  return host;
}

std::string passwordStatements(std::string_view password) {
  const std::string pw = sqlText(password);
  // One statement a line: older servers read their init file a line at a time.
  return fmt::format(
      "ALTER USER IF EXISTS 'root'@'localhost' IDENTIFIED BY {0};\n"
      "CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY {0};\n"
      "ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY {0};\n"
      "GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;\n"
      "ALTER USER IF EXISTS 'root'@'::1' IDENTIFIED BY {0};\n",
      pw);
}

}  // namespace

// For the host "db1" the text also drops ''@'db1' and 'root'@'db1'. For "" or "localhost" it drops
// neither, since ''@'localhost' is dropped just below and root@localhost keeps its password.
std::string AccountsInitSQL(std::string_view password, std::string_view host) {
  std::string sql = passwordStatements(password);
  sql += "DROP USER IF EXISTS ''@'localhost';\n";
  if (!host.empty() && host != "localhost") {
    sql += fmt::format("DROP USER IF EXISTS ''@{0};\nDROP USER IF EXISTS 'root'@{0};\n",
                       sqlText(host));
  }
  // Grants the install tool gave every user on its sample databases.
  sql += "DELETE FROM mysql.db WHERE User = '';\nFLUSH PRIVILEGES;\n";
  return sql;
}

std::string InitFileArgument(const domain::Instance& in) {
  return "--init-file=" + PathIn(in.ConfigDir, "init.sql");
}

std::string ClientOptionsArgument(const domain::Instance& in) {
  return "--defaults-extra-file=" + PathIn(in.ConfigDir, "client.cnf");
}

std::vector<std::string> ServerArgs(const domain::Instance& in, std::string defaults) {
  std::vector<std::string> args{std::move(defaults)};
  // The same condition under which WriteAccountFiles writes init.sql, so the flag is only added
  // when the instance has a password to set.
  if (!in.Password.empty()) args.push_back(InitFileArgument(in));
  return args;
}

base::Status CheckOptionFiles(const domain::Instance& in, const std::string& server,
                              std::string_view myCnf, const std::vector<std::string>& flags) {
  // A file of its own, so the my.cnf the running server read is left untouched by the check.
  const std::string file = PathIn(in.ConfigDir, "my.check.cnf");
  if (auto st = WriteTextFile(file, myCnf); !st) return st;
  std::vector<std::string> args = {"--defaults-file=" + file};
  args.insert(args.end(), flags.begin(), flags.end());
  process::Command cmd = Command(DirOf(server), server, std::move(args));
  cmd.Env = PrepareEnv(DirOf(server), {"MYSQL_HOME=" + in.ConfigDir});
  const process::Output out = process::RunCapture(cmd);
  (void)::unlink(file.c_str());
  std::vector<std::string> errors;
  std::string firstOther;
  // Splits the output into trimmed lines. nl is clamped to the size so that a last line without a
  // line feed is still read: for "a\nb", "a" ends at 1, then "b" ends at 3 and at becomes 4, which
  // stops the loop.
  for (size_t at = 0; at < out.Text.size();) {
    const size_t nl = std::min(out.Text.find('\n', at), out.Text.size());
    const std::string line = base::TrimSpace(out.Text.substr(at, nl - at));
    at = nl + 1;
    if (line.empty()) continue;
    // "<time> 0 [ERROR] [MY-000067] [Server] unknown variable 'x=1'.": the words from the
    // mark on; "Aborting" adds nothing to the line before it.
    if (const size_t mark = line.find("[ERROR]"); mark != std::string::npos) {
      // At most three [ERROR] lines are kept, each from the mark on; "Aborting" lines are skipped.
      if (line.find("Aborting") == std::string::npos && errors.size() < 3)
        errors.push_back(line.substr(mark));
    } else if (firstOther.empty() && line.find("[Warning]") == std::string::npos &&
               line.find("[Note]") == std::string::npos) {
      // The first line that is neither an error, a warning nor a note, kept in case no [ERROR]
      // line explains a failure.
      firstOther = line;
    }
  }
  // Success needs both a good status and no [ERROR] line, so an error the server reports while
  // ending well still fails the check.
  if (out.Status && errors.empty()) return base::Ok();
  // A failure without an [ERROR] line (an unknown character set) says why on a line of its
  // own; a tool that could not be started says so in its status.
  if (errors.empty())
    errors.push_back(firstOther.empty() ? out.Status.error().message() : firstOther);
  return base::Fail("the server refuses the settings: " + base::Join(errors, "\n"));
}

std::vector<std::string> AdminArgs(const domain::Instance& in, std::vector<std::string> args) {
  // Keyed on client.cnf rather than in.Password, because the running server knows the password
  // last written there. The option goes first because the client tools take --defaults-extra-file
  // only as the first option.
  if (!ClientOptionsPassword(in.ConfigDir).empty())
    args.insert(args.begin(), ClientOptionsArgument(in));
  return args;
}

base::Status WriteAccountFiles(const domain::Instance& in) {
  if (in.Password.empty()) return base::Ok();
  // init.sql is written before client.cnf; when it fails, client.cnf keeps the old password that
  // ClientOptionsPassword reports.
  if (auto st =
          WriteTextFile(PathIn(in.ConfigDir, "init.sql"), AccountsInitSQL(in.Password, hostName()));
      !st) {
    return st;
  }
  return WriteTextFile(PathIn(in.ConfigDir, "client.cnf"),
                       "# Kelvarion managed: how its own tools sign in\n[client]\nuser = root\n"
                       "password = " +
                           DoubleQuoted(in.Password) + "\n");
}

std::string UserOptionFilePath(const domain::Instance& in) {
  return PathIn(in.ConfigDir, "my.user.cnf");
}

const std::vector<std::string>& OptionFileManagedKeys() {
  // Eleven names, built once on first use and returned by reference for every caller.
  static const std::vector<std::string> keys = {
      "bind_address", "port",      "basedir",      "datadir",
      "pid_file",     "socket",    "plugin_dir",   "lc_messages_dir",
      "log_error",    "init_file", "defaults_file"};
  return keys;
}

base::Status WriteServerConfig(const domain::Instance& in, std::string_view myCnf,
                               std::string_view userCnf) {
  // my.cnf and the config, log and run folders come first; any failure returns before the user's
  // file or the account files are touched.
  if (auto st = WriteManagedConfig(in, {&in.ConfigDir, &in.LogDir, &in.RunDir}, "my.cnf", myCnf);
      !st) {
    return st;
  }
  if (auto st = CreateUserFile(UserOptionFilePath(in), userCnf); !st) return st;
  // The user's file is read back whether it was just created or already there, so keys the user
  // set later are reported too. An unreadable file skips the report without failing.
  if (auto text = base::ReadFile(UserOptionFilePath(in))) {
    ReportManagedKeys(in, "my.user.cnf",
                      ManagedKeysSet(ParseSettings(*text, ConfigSyntax::kOptionFile),
                                     OptionFileManagedKeys(), ConfigSyntax::kOptionFile));
  }
  return WriteAccountFiles(in);
}

std::string ClientOptionsPassword(const std::string& configDir) {
  auto text = base::ReadFile(PathIn(configDir, "client.cnf"));
  // Reads the value of the "password = " line that WriteAccountFiles writes; a missing file gives
  // "".
  return text ? DoubleQuotedValue(*text, "password = ") : "";
}

base::Status ChangeAccountsPassword(const domain::Instance& in,
                                    const base::Result<std::string>& client) {
  if (in.Password.empty()) return base::Fail("the instance has no password");
  // Checked before the client tool, so an unchanged password succeeds even when no client could be
  // found.
  if (ClientOptionsPassword(in.ConfigDir) == in.Password) return base::Ok();
  if (!client) return base::Fail(base::Wrap(client.error(), "set the password"));
  // The statements go in on standard input, never on the command line.
  process::Command cmd = Command(DirOf(*client), *client,
                                 {ClientOptionsArgument(in), "--protocol=tcp", "-h", "127.0.0.1",
                                  "-P", std::to_string(in.Port), "--batch"});
  process::Output out = process::RunCapture(cmd, passwordStatements(in.Password));
  // The message carries both the client's trimmed output and the status's reason.
  if (!out.Status) {
    return base::Fail(base::Errorf("set the password: {} ({})", base::TrimSpace(out.Text),
                                   out.Status.error().message()));
  }
  // Written only after the server took the new password, so client.cnf and the next start's
  // init.sql both hold it.
  return WriteAccountFiles(in);
}

}  // namespace kelvarion::engines
