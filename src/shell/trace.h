// The window's start-up trace: with KELVARION_TRACE set to a non-empty value, each step of
// the start (GTK ready, bus name owned, manager made, web process asked for, page loaded,
// first list answered, ...) writes one line to standard error:
//
//   TRACE: <ms since the process started> <ms on the monotonic clock> <step>
//
// The first figure counts from the kernel's start time of the process (10 ms steps), so
// dynamic loading before main is included; the second lets a tool that started the
// process line the steps up with its own clock readings. Without the variable a step
// costs one load of a flag.
//
// Thread rules: Trace and TraceOnce may be called from any thread.
#pragma once

#include <atomic>
#include <string_view>

namespace kelvarion::shell {

// Whether KELVARION_TRACE asks for the trace (read once).
[[nodiscard]] bool Tracing();

// Writes the step's line when tracing.
void Trace(std::string_view step);

// Writes the step's line the first time it is reached (per flag) when tracing.
inline void TraceOnce(std::atomic<bool>& seen, std::string_view step) {
  if (Tracing() && !seen.exchange(true)) Trace(step);
}

}  // namespace kelvarion::shell
