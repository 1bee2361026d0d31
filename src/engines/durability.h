// Throwaway instances: the durability an engine buys with flushes to disk, turned off for
// a running server whose data is thrown away anyway (`kelvarion run --memory`, whose data
// sits on a tmpfs).
//
//   PostgreSQL      fsync, synchronous_commit and full_page_writes off, in the data folder's
//                   postgresql.auto.conf (the file ALTER SYSTEM writes), read again at once
//                   (pg_ctl reload)
//   Redis           no snapshots, no append-only file (CONFIG SET through redis-cli)
//   MariaDB, MySQL  the InnoDB log written at commit without a flush, the binary log never
//                   synced (SET GLOBAL through the engine's client)
//
// The engine's own tools do it, from the instance's engine folder (an installed engine's
// among `known`, the installations on the machine; null: none); a client gets the
// password, when there is one, from the instance's variables in `clientEnv` ("NAME=value",
// as the command line's env gives them), never on its command line. Stateless.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "domain/domain.h"
#include "engines/installations.h"

namespace kelvarion::engines {

// For the running server of `in`; `cd` are its connection details. Fails with the tool's
// failure and output, or when the engine has no tool for it.
[[nodiscard]] base::Status TurnOffDurability(const domain::Instance& in,
                                             const domain::ConnectionDetails& cd,
                                             const std::vector<std::string>& clientEnv,
                                             const std::shared_ptr<const Installations>& known);

}  // namespace kelvarion::engines
