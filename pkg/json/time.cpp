/*
 * Converts times between counts since 1970, calendar dates and RFC 3339 text. The constructor,
 * FromUnixMillis, Add, TruncateMillis and the parser all build their result through FromUnix,
 * which keeps nsec_ between 0 and 999,999,999. To write, the seconds are split into days and a
 * rest, and the days become a date. To parse, the text is checked by position, the date becomes
 * days again and the offset is taken off, so a Time keeps no zone and is written in UTC.
 */
#include "pkg/json/time.h"

#include <string>

namespace fv::json {

Time::Time(TimePoint tp) {
  const int64_t ns = tp.time_since_epoch().count();
  *this = FromUnix(ns / 1000000000, ns % 1000000000);
}

Time Time::Now() {
  return Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  // The remainder has the sign of nsec, so (0, -1) becomes second -1 with 999,999,999 ns.
  // Comparison works field by field and needs this single form for each instant.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = nsec;
  return t;
}

Time Time::FromUnixMillis(int64_t ms) { return FromUnix(ms / 1000, ms % 1000 * 1000000); }

// Rounds towards the past: one nanosecond before 1970 gives -1, not 0.
int64_t Time::UnixMillis() const {
  // Taken from the next second below 1970, so that the earliest date a 64-bit count of
  // milliseconds holds does not overflow on the way.
  if (sec_ < 0 && nsec_ > 0) return (sec_ + 1) * 1000 + (nsec_ / 1000000 - 1000);
  return sec_ * 1000 + nsec_ / 1000000;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  const int64_t ns = d.count();
  // Splitting d first keeps the nanosecond sum under two seconds, far from overflow.
  return FromUnix(sec_ + ns / 1000000000, nsec_ + ns % 1000000000);
}

Time Time::TruncateMillis() const { return FromUnix(sec_, nsec_ - nsec_ % 1000000); }

namespace {

// civilFromDays gives the proleptic Gregorian date of a day count since 1970-01-01, for any
// day a 64-bit count of seconds can reach.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Days now count from 0000-03-01, which puts the leap day at the end of a counted year.
  z += 719468;
  // 400 years have 146097 days; rounding down for negative days keeps doe in 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day 0 (1970-01-01) gives doy 306, mp 10, so d 1 and m 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next one.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// daysFromCivil is the inverse of civilFromDays.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::string Time::RFC3339() const {
  // Rounds down, so rest stays in 0 to 86399: second -1 is day -1 at 23:59:59.
  const int64_t days = (sec_ >= 0 ? sec_ : sec_ - 86399) / 86400;
  auto rest = static_cast<unsigned>(sec_ - days * 86400);
  int64_t y;
  unsigned mon, day;
  civilFromDays(days, y, mon, day);
  // Written digit by digit: this runs for every time in every answer.
  char buf[64];
  char* p = buf;
  // Fills from the last digit back, padding with zeros; digits beyond width would be lost, so the
  // year's width is counted first.
  auto put = [&p](uint64_t v, int width) {
    for (int k = width - 1; k >= 0; --k) {
      p[k] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += width;
  };
  if (y < 0) *p++ = '-';
  const uint64_t absYear = y < 0 ? static_cast<uint64_t>(-y) : static_cast<uint64_t>(y);
  int width = 4;
  for (uint64_t v = absYear / 10000; v > 0; v /= 10) ++width;
  put(absYear, width);
  *p++ = '-';
  put(mon, 2);
  *p++ = '-';
  put(day, 2);
  *p++ = 'T';
  put(rest / 3600, 2);
  *p++ = ':';
  put(rest / 60 % 60, 2);
  *p++ = ':';
  put(rest % 60, 2);
  if (nsec_ > 0) {
    *p++ = '.';
    // A nonzero fraction guarantees the trimming stops before the point: 500,000,000 leaves ".5".
    put(static_cast<uint64_t>(nsec_), 9);
    while (p[-1] == '0') --p;  // the fraction keeps no trailing zeros
  }
  *p++ = 'Z';
  return std::string(buf, static_cast<size_t>(p - buf));
}

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<Time> ParseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.999999999](Z|+07:00). RFC 3339 also lets T and Z be lower case;
  // upper case only here, as the writer writes them.
  int Y, M, D, h, m, sec;
  // The length must be checked before s[4]: 19 characters up to the seconds, and at least one for
  // the zone.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, m) ||
      s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100,000,000 ns; after nine digits scale reaches 0.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {  // digits past nanoseconds are read and dropped
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size() || M < 1 || M > 12 || D < 1 || h > 23 || m > 59 || sec > 59) return std::nullopt;
  // Days up to 28 exist in every month, so only later ones need the table.
  if (D > 28) {
    static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = Y % 4 == 0 && (Y % 100 != 0 || Y % 400 == 0);
    if (D > kMonthDays[M - 1] || (M == 2 && D == 29 && !leap)) return std::nullopt;
  }
  // Local time minus offset is UTC: 12:00+07:00 becomes 05:00Z.
  const int64_t secs = daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 +
                       m * 60 + sec - offset;
  return Time::FromUnix(secs, nanos);
}

Status ParseTimeInto(std::string_view s, Time& out) {
  auto t = ParseRFC3339(s);
  if (!t) return Error("parsing time \"" + std::string(s) + "\" as \"2006-01-02T15:04:05Z07:00\": cannot parse");
  out = *t;
  return {};
}

}  // namespace fv::json
