/*
 * Converts between Time values and RFC 3339 text with std::chrono. Formatting splits the whole
 * seconds into a day and a time of day, then adds an optional fraction. Parsing walks a position
 * index that readNumber and expect advance, checks the fields, reads an optional fraction and a
 * zone, and subtracts the offset to get UTC. Any mismatch returns one error naming the input.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <charconv>

namespace kelvarion::base {
namespace chr = std::chrono;

Time Time::Now() {
  const auto now = chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now());
  // Flooring rather than truncating keeps nanos in 0…999'999'999 for instants before 1970, where
  // seconds is negative.
  const auto secs = chr::floor<chr::seconds>(now);
  return Time{secs, static_cast<int32_t>((now - secs).count())};
}

Time Time::Zero() { return Time{chr::sys_days{chr::year{1} / chr::January / 1}, 0}; }

namespace {

std::string formatWhole(Time t) {
  // Flooring to days keeps the time of day non-negative before the epoch: -1 s becomes day -1 plus
  // 86399 s, printed as 1969-12-31T23:59:59.
  const auto days = chr::floor<chr::days>(t.seconds);
  const chr::year_month_day ymd{days};
  const chr::hh_mm_ss hms{t.seconds - days};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Reads exactly `width` decimal digits at `pos`.
bool readNumber(std::string_view s, size_t& pos, size_t width, int& out) {
  if (pos + width > s.size()) return false;
  for (size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  std::from_chars(s.data() + pos, s.data() + pos + width, out);
  pos += width;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string FormatRFC3339Seconds(Time t) { return formatWhole(t) + "Z"; }

std::string FormatRFC3339(Time t) {
  std::string out = formatWhole(t);
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09d}", t.nanos);
    // With 250'000'000 the text is "250000000", the last non-zero digit is at index 1, and erasing
    // from index 2 leaves "25". nanos is non-zero here, so a digit is always found.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + "Z";
}

Result<Time> ParseRFC3339(std::string_view s) {
  const auto bad = [&] { return Fail(fmt::format("parsing time \"{}\": not RFC 3339", s)); };
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!readNumber(s, pos, 4, year) || !expect(s, pos, '-') || !readNumber(s, pos, 2, month) ||
      !expect(s, pos, '-') || !readNumber(s, pos, 2, day) || !expect(s, pos, 'T') ||
      !readNumber(s, pos, 2, hour) || !expect(s, pos, ':') || !readNumber(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !readNumber(s, pos, 2, second)) {
    return bad();
  }
  const chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                chr::day{static_cast<unsigned>(day)}};
  // ok() rejects days such as February 30. Because seconds stop at 59, a leap second of 60 is
  // refused.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();

  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
      // Digits past the ninth are consumed but dropped, which truncates the fraction.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    if (digits == 0) return bad();
    // Scales the fraction to nanoseconds: ".5" reads 5 with one digit, and eight multiplications
    // give 500'000'000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  chr::seconds offset{0};
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!readNumber(s, pos, 2, oh) || !expect(s, pos, ':') || !readNumber(s, pos, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // The offset is subtracted below, so "-04:30" becomes -4h30m and 19:30 local turns into 00:00
    // UTC on the next day.
    offset = sign * (chr::hours{oh} + chr::minutes{om});
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();

  const auto local =
      chr::sys_days{ymd} + chr::hours{hour} + chr::minutes{minute} + chr::seconds{second};
  return Time{local - offset, nanos};
}

}  // namespace kelvarion::base
