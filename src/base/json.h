// JSON from outside the program (lines on the command line's socket, the bridge's request
// bodies, project files, release manifests) is read through here, so that no document can
// nest deeper than the code that handles it can follow: copying, comparing and printing a
// JSON value walk its tree by recursion, and a value nested 100,000 levels deep would run
// any of them off the end of the stack.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvarion::base {

// The deepest nesting of arrays and objects accepted: no document the program reads needs
// more than a handful of levels.
inline constexpr int kMaxJsonDepth = 64;

// Judges the text alone, in one pass and without recursion, before any parser sees it.
// Fails with "JSON nested deeper than 64 levels" when arrays and objects (outside strings)
// open more than `maxDepth` levels deep, and with "a NUL byte at line L, column C" for a
// NUL byte anywhere: a JSON text never holds one, and a parser takes it for the end of the
// text, so whatever follows would be silently ignored.
[[nodiscard]] Status CheckJsonText(std::string_view text, int maxDepth = kMaxJsonDepth);

// "line L, column C" of the byte at `offset` (both counted from 1, columns in bytes).
[[nodiscard]] std::string TextPosition(std::string_view text, size_t offset);

// The one JSON value the text holds (white space around it allowed), once CheckJsonText
// has passed it. Fails with CheckJsonText's reason, or with "not valid JSON at line L,
// column C" naming where the parser gave up.
template <class J = nlohmann::ordered_json>
[[nodiscard]] Result<J> ParseJson(std::string_view text, int maxDepth = kMaxJsonDepth) {
  if (auto st = CheckJsonText(text, maxDepth); !st) return Fail(st.error());
  try {
    return J::parse(text);
  } catch (const typename J::parse_error& e) {
    // `byte` counts from 1 and names the byte the parser stopped at.
    return Fail("not valid JSON at " + TextPosition(text, e.byte > 0 ? e.byte - 1 : 0));
  } catch (const typename J::exception& e) {
    return Fail(std::string("not valid JSON: ") + e.what());
  }
}

}  // namespace kelvarion::base
