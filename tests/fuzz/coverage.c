/* Coverage feedback for libFuzzer from GCC-built code.
 *
 * The program needs C++23 (std::expected), which Debian's clang 14 cannot compile against
 * GCC 12's library, so the fuzz targets are built with GCC. GCC instruments with
 * -fsanitize-coverage=trace-pc, which libFuzzer 14 no longer takes itself: this file turns
 * each call into a hit of an inline 8-bit counter, hashed by the calling address, and
 * hands the counters to libFuzzer as one module. It is built without instrumentation (C,
 * while only C++ is instrumented). */
#include <stddef.h>
#include <stdint.h>

#define KELVARION_COUNTERS (1u << 16)

static uint8_t counters[KELVARION_COUNTERS] __attribute__((aligned(64)));

void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

__attribute__((no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc(void) {
  const uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  counters[(pc ^ (pc >> 16)) & (KELVARION_COUNTERS - 1)]++;
}

/* GCC also traces comparisons of floating-point values, which libFuzzer does not take. */
void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}
void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}

__attribute__((constructor)) static void register_counters(void) {
  __sanitizer_cov_8bit_counters_init(counters, counters + KELVARION_COUNTERS);
}
