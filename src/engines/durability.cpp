/*
 * Switches off the disk-flush settings of a running server by running the engine's own tools.
 * TurnOffDurability picks a helper by engine name. Each helper resolves a tool through an adapter
 * built from `known`, and `run` executes it. PostgreSQL's settings are appended to
 * postgresql.auto.conf and then reloaded; Redis, MariaDB and MySQL are changed over the network at
 * the connection details' host and port.
 */
#include "engines/durability.h"

#include <fmt/format.h>

#include "base/files.h"
#include "engines/env.h"
#include "engines/mariadb/mariadb.h"
#include "engines/mysql/mysql.h"
#include "engines/postgres/postgres.h"
#include "engines/redis/redis.h"
#include "engines/support.h"
#include "process/process.h"

namespace kelvarion::engines {
namespace {

// Fails before starting anything if the tool could not be resolved or its file is absent; the
// tool's captured output reaches the caller only inside a failure.
base::Status run(const base::Result<std::string>& exe, std::vector<std::string> args,
                 const std::vector<std::string>& clientEnv) {
  if (!exe) return base::Fail(exe.error());
  if (!Exists(*exe)) return base::Fail(fmt::format("{} is missing", *exe));
  process::Command cmd = Command(DirOf(*exe), *exe, std::move(args));
  // The tool runs with its own folder's environment plus clientEnv, which is where a client finds
  // the password.
  cmd.Env = PrepareEnv(DirOf(*exe), clientEnv);
  process::Output out = process::RunCapture(cmd);
  if (!out.Status)
    return base::Fail(base::Errorf("{}: {}\n{}", *exe, out.Status.error().message(), out.Text));
  return base::Ok();
}

base::Status relaxPostgres(const domain::Instance& in, const std::vector<std::string>& env,
                           const std::shared_ptr<const Installations>& known) {
  const std::string autoConf = PathIn(in.DataDir, "postgresql.auto.conf");
  auto text = base::ReadFile(autoConf);
  // A missing or unreadable file counts as empty; a last line without a newline gets one so the
  // appended settings start on their own line.
  std::string conf = text ? *text : "";
  if (!conf.empty() && conf.back() != '\n') conf += '\n';
  conf += "fsync = 'off'\nsynchronous_commit = 'off'\nfull_page_writes = 'off'\n";
  // The file must be written before the reload, since the reload is what makes the server read it.
  if (auto st = WriteTextFile(autoConf, conf); !st) return st;
  return run(postgres::Adapter(known).binExe(in.Version, "pg_ctl"),
             {"reload", "-s", "-D", in.DataDir}, env);
}

base::Status relaxRedis(const domain::Instance& in, const domain::ConnectionDetails& cd,
                        const std::vector<std::string>& env,
                        const std::shared_ptr<const Installations>& known) {
  const auto cli = redis::Adapter(known).binExe(in.Version, "redis-cli");
  // The settings are applied in order and the loop stops at the first failure, so a failed "save"
  // leaves appendonly untouched.
  for (const auto& [name, value] : {std::pair{"save", ""}, std::pair{"appendonly", "no"}}) {
    if (auto st = run(
            cli, {"-h", cd.Host, "-p", std::to_string(cd.Port), "config", "set", name, value}, env);
        !st)
      return st;
  }
  return base::Ok();
}

base::Status relaxMySQLFamily(const base::Result<std::string>& client,
                              const domain::ConnectionDetails& cd,
                              const std::vector<std::string>& env) {
  // --protocol=TCP makes the client use cd's host and port; both statements go in one -e call.
  return run(client,
             {"--protocol=TCP", "-h", cd.Host, "-P", std::to_string(cd.Port), "-u", cd.User, "-e",
              "SET GLOBAL innodb_flush_log_at_trx_commit = 0; SET GLOBAL sync_binlog = 0"},
             env);
}

}  // namespace

base::Status TurnOffDurability(const domain::Instance& in, const domain::ConnectionDetails& cd,
                               const std::vector<std::string>& clientEnv,
                               const std::shared_ptr<const Installations>& known) {
  if (in.Engine == domain::kPostgreSQL) return relaxPostgres(in, clientEnv, known);
  if (in.Engine == domain::kRedis) return relaxRedis(in, cd, clientEnv, known);
  if (in.Engine == domain::kMariaDB)
    return relaxMySQLFamily(mariadb::Adapter(known).binExe(in.Version, "mariadb"), cd, clientEnv);
  if (in.Engine == domain::kMySQL)
    return relaxMySQLFamily(mysql::Adapter(known).binExe(in.Version, "mysql"), cd, clientEnv);
  return base::Fail("unknown engine: " + in.Engine);
}

}  // namespace kelvarion::engines
