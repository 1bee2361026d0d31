// The program's diagnostics: single lines on standard error, "INFO: ", "WARN: ",
// "ERROR: " or "FATAL: " first. There is no log file of the program itself. A FATAL line
// does not end the program. Each line is written with one call, so lines from different
// threads never interleave.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace kelvarion::base {

void LogLine(std::string_view prefix, std::string_view message);

inline void LogInfo(std::string_view message) { LogLine("INFO: ", message); }
inline void LogWarn(std::string_view message) { LogLine("WARN: ", message); }
inline void LogError(std::string_view message) { LogLine("ERROR: ", message); }
inline void LogFatal(std::string_view message) { LogLine("FATAL: ", message); }

template <typename... Args>
void LogInfo(fmt::format_string<Args...> f, Args&&... args) {
  LogInfo(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void LogWarn(fmt::format_string<Args...> f, Args&&... args) {
  LogWarn(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void LogError(fmt::format_string<Args...> f, Args&&... args) {
  LogError(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void LogFatal(fmt::format_string<Args...> f, Args&&... args) {
  LogFatal(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kelvarion::base
