/*
 * Quote walks the text one UTF-8 sequence at a time. decodeRune gives a code point and its length,
 * or length 0 for invalid bytes. ASCII goes through the short-escape switch. Other code points are
 * copied as their original bytes when isPrintable accepts them, and otherwise escaped by value.
 */
#include "base/quote.h"

#include <fmt/format.h>

#include <cstdint>

namespace kelvarion::base {
namespace {

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and its length,
// or length 0 when the bytes are not a valid, shortest-form sequence.
std::pair<char32_t, size_t> decodeRune(std::string_view s) {
  // REQUIRES: s is not empty. Quote only calls it while bytes remain.
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values beyond the Unicode range and surrogates. For example, C0 AF
  // builds 0x2F, which is below the two-byte minimum of 0x80, so the length is 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// Non-ASCII code points shown escaped: C1 controls, separators other than the ASCII
// space, invisible format characters and non-characters.
bool isPrintable(char32_t cp) {
  // Anything below 0xA0 that reaches here lies in 0x80 to 0x9F, since Quote handles ASCII before
  // calling.
  if (cp < 0xA0) return false;
  switch (cp) {
    case 0xA0:
    case 0xAD:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0x2028:
    case 0x2029:
      return false;
    default:
      break;
  }
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // Matches the last two code points of every plane, such as 0xFFFE, 0xFFFF and 0x1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    auto [cp, len] = decodeRune(text);
    if (len == 0) {
      // Only the first byte is consumed, so each byte of an invalid sequence gets its own \xNN.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (cp < 0x80) {
      switch (cp) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
          } else {
            out.push_back(static_cast<char>(cp));
          }
      }
    } else if (isPrintable(cp)) {
      out.append(text.substr(0, len));
    } else if (cp <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<uint32_t>(cp));
    }
    text.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

}  // namespace kelvarion::base
