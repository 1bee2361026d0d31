/*
 * Checks JSON text in one linear pass for nesting depth and NUL bytes, and turns a byte offset
 * into a line and column for error messages.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>

namespace kelvarion::base {

std::string TextPosition(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const size_t line = size_t(std::count(before.begin(), before.end(), '\n')) + 1;
  const size_t lineStart = before.rfind('\n');
  // For "ab\ncd" and offset 4, the line is 2 and the column is 4 - 2 = 2. An offset past the end
  // was clamped above.
  const size_t column = lineStart == std::string_view::npos ? offset + 1 : offset - lineStart;
  return fmt::format("line {}, column {}", line, column);
}

Status CheckJsonText(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') return Fail("a NUL byte at " + TextPosition(text, i));
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth)
        return Fail(fmt::format("JSON nested deeper than {} levels", maxDepth));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return Ok();
}

}  // namespace kelvarion::base
