/*
 * Makes random ids and secrets from OpenSSL's RAND_bytes. randomBytes either fills a fixed-size
 * array or ends the process. The two public functions format those bytes as a hyphenated UUID or
 * as 32 URL-safe characters.
 */
#include "base/uuid.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/log.h"

namespace kelvarion::base {
namespace {

template <size_t N>
std::array<unsigned char, N> randomBytes(const char* what) {
  std::array<unsigned char, N> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    LogFatal("random source failed while making {}", what);
    // abort ends the process even if LogFatal returns, so callers never receive the unfilled
    // array.
    std::abort();
  }
  return b;
}

}  // namespace

std::string NewUUID() {
  auto b = randomBytes<16>("an id");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex;
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

std::string NewSecret() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto b = randomBytes<24>("a secret");
  std::string out;
  // Every 3 bytes give 4 characters of 6 bits each.
  for (size_t i = 0; i < b.size(); i += 3) {
    const uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    // 24 bytes form 8 groups of 24 bits, and each group splits into four 6-bit indexes. The
    // alphabet holds exactly 64 characters, so every index is in range.
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  return out;
}

}  // namespace kelvarion::base
