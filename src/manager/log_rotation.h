// Keeping an instance's logs small: each ".log" file of its log folder is held near a size
// limit, its older content kept in one file beside it ("<name>.1") no larger than the limit,
// so that what a log takes stays within twice the limit however long it went untrimmed.
//
// The servers write their logs through descriptors of their own opened for appending, for
// as long as they run: a log is therefore never renamed or replaced, but its content is
// copied to the older file and the log emptied in place, after which the server's next
// write lands at its start. What a server writes between the copy and the emptying (a
// moment) is lost. Stateless; callable from any thread, one trim per folder at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvarion::manager {

// The limit when the setting is not set: 10 MiB.
inline constexpr int64_t kDefaultLogLimitBytes = 10 * 1024 * 1024;
// The largest limit taken, in MiB: beyond some gigabytes a log is no longer "small".
inline constexpr int kMaxLogLimitMiB = 10240;

// The limit as a user wrote it (the page's field, the command line's word): a whole number
// of MiB from 1 to kMaxLogLimitMiB, blanks around it allowed. Fails with
// "the log limit must be a whole number of MiB from 1 to 10240, not <text quoted>".
[[nodiscard]] base::Result<int> ParseLogLimitMiB(std::string_view text);

// The older file kept beside a log.
[[nodiscard]] std::string OlderLog(const std::string& logPath);

// Every ".log" file of `logDir` larger than `limitBytes`: its newest `limitBytes` at most,
// from the start of a line, moved to its older file (replacing what that held), the log
// emptied. The first failure is returned after
// the other files were tried.
[[nodiscard]] base::Status TrimLogs(const std::string& logDir, int64_t limitBytes);

// Every ".log" file of `logDir` emptied and the older files removed.
[[nodiscard]] base::Status ClearLogs(const std::string& logDir);

}  // namespace kelvarion::manager
