// Version texts: cleaning, parsing and semantic-version precedence.
#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "updater/internal.h"

namespace kelvarion::updater {
namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A core part as a number; anything that is not a plain decimal integer counts as 0.
int64_t corePart(std::string_view s) {
  if (!allDigits(s)) return 0;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

int sign(int64_t d) { return d > 0 ? 1 : (d < 0 ? -1 : 0); }

// Numeric identifiers compare by value at any length: leading zeros go, then the longer
// one is larger, then the digits decide.
int compareNumeric(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() > b.size() ? 1 : -1;
  return sign(a.compare(b));
}

int compareIdentifier(std::string_view a, std::string_view b) {
  const bool an = allDigits(a), bn = allDigits(b);
  if (an && bn) return compareNumeric(a, b);
  if (an) return -1;  // numeric identifiers rank below alphanumeric ones
  if (bn) return 1;
  return sign(a.compare(b));  // byte by byte
}

}  // namespace

std::string cleanVersion(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  std::string_view s = trimmed;
  if (s.starts_with('v')) s.remove_prefix(1);
  if (s.starts_with('V')) s.remove_prefix(1);
  return std::string(s);
}

SemVer parseSemVer(std::string_view text) {
  const std::string cleaned = cleanVersion(text);
  std::string_view s = cleaned;
  s = s.substr(0, s.find('+'));
  SemVer v;
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = s.substr(dash + 1);
    if (!pre.empty()) {
      for (std::string_view id : split(pre, '.')) v.preRelease.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  const auto parts = split(s, '.');
  int64_t* core[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3 && i < parts.size(); ++i) *core[i] = corePart(parts[i]);
  return v;
}

int CompareSemVer(std::string_view a, std::string_view b) {
  const SemVer x = parseSemVer(a), y = parseSemVer(b);
  if (x.major != y.major) return sign(x.major - y.major);
  if (x.minor != y.minor) return sign(x.minor - y.minor);
  if (x.patch != y.patch) return sign(x.patch - y.patch);

  const auto& p = x.preRelease;
  const auto& q = y.preRelease;
  if (p.empty() && q.empty()) return 0;
  if (p.empty()) return 1;  // a release ranks above its pre-releases
  if (q.empty()) return -1;
  for (size_t i = 0; i < p.size() && i < q.size(); ++i) {
    if (const int c = compareIdentifier(p[i], q[i]); c != 0) return c;
  }
  if (p.size() == q.size()) return 0;
  return p.size() > q.size() ? 1 : -1;
}

}  // namespace kelvarion::updater
