/*
 * Byte-level text helpers that read a std::string_view and return a new string or a flag. Bytes
 * below 0x80 are judged on their own. Of the two-byte UTF-8 forms, only those led by 0xC2 get
 * special handling, and every other byte passes through as it is.
 */
#include "base/strings.h"

namespace kelvarion::base {

std::string TrimSpace(std::string_view s) {
  // Gives the width of the white space at index i: 1 for a blank or for tab through carriage
  // return, 2 for a no-break space, and 0 otherwise. Scanning from the end, i sits on the pair's
  // last byte, so the lead byte is checked at i - 1.
  const auto isSpace = [](std::string_view t, size_t i, bool fromEnd) -> size_t {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // U+00A0 is C2 A0 in UTF-8.
    if (!fromEnd && c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0xA0)
      return 2;
    if (fromEnd && c == 0xA0 && i > 0 && static_cast<unsigned char>(t[i - 1]) == 0xC2) return 2;
    return 0;
  };
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t n = isSpace(s, begin, false);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  // Stopping at begin means an all-blank input is not scanned a second time: "   " leaves begin ==
  // end == 3 and yields "".
  while (end > begin) {
    const size_t n = isSpace(s, end - 1, true);
    if (n == 0) break;
    end -= n;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      // The unsigned copy u keeps the shift from sign-extending: byte 0xE9 picks kHex[14] and then
      // kHex[9], giving "%E9".
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

bool HasControlCharacter(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0x80)
      return true;
  }
  return false;
}

}  // namespace kelvarion::base
