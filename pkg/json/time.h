#pragma once

// Points and spans of time as JSON writes them, and the one RFC 3339 reader of the server.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/result/result.h"

namespace fv::json {

// Time is a point in time with nanosecond precision, held as seconds and nanoseconds since
// 1970 so that every stored date of the years 1 to 9999 keeps its value. The default value is
// the zero time (written as "0001-01-01T00:00:00Z"), which omit-when-empty leaves out of
// stored documents.
class Time {
 public:
  using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

  Time() = default;
  explicit Time(TimePoint tp);
  static Time Now();
  static Time FromUnixMillis(int64_t ms);
  // FromUnix takes seconds and nanoseconds since 1970; the nanoseconds may lie outside a second.
  static Time FromUnix(int64_t sec, int64_t nsec);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t UnixMillis() const;
  int64_t Unix() const { return sec_; }
  int64_t Nanosecond() const { return nsec_; }
  Time Add(std::chrono::nanoseconds d) const;
  // TruncateMillis drops what a MongoDB date cannot hold.
  Time TruncateMillis() const;
  // HasText tells whether the time lies in the years 1 to 9999, the ones RFC 3339 can write.
  bool HasText() const { return sec_ >= kZeroUnix && sec_ < kYear10000Unix; }
  // RFC3339 gives the text the writer uses, without quotes (for a time without one, see
  // HasText, the year is written with as many digits as it needs).
  std::string RFC3339() const;

  bool operator==(const Time& o) const = default;
  bool operator<(const Time& o) const { return sec_ != o.sec_ ? sec_ < o.sec_ : nsec_ < o.nsec_; }

 private:
  static constexpr int64_t kZeroUnix = -62135596800;     // 0001-01-01T00:00:00Z
  static constexpr int64_t kYear10000Unix = 253402300800;  // 10000-01-01T00:00:00Z

  int64_t sec_ = kZeroUnix;
  int64_t nsec_ = 0;  // 0 to 999,999,999
};

// Duration is a span of time, written as an integer count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// ParseRFC3339 reads an RFC 3339 date and time, "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)":
// a four-digit year (0000 included), a day that exists in its month, hours and offset hours
// to 23, minutes, seconds and offset minutes to 59, upper-case T and Z, and a fraction of any
// length (digits past nanoseconds dropped). Anything else, a leap second among them, gives
// nullopt. The JSON reader and the torrent date sort both read dates with it.
std::optional<Time> ParseRFC3339(std::string_view text);
// ParseTimeInto reads text as ParseRFC3339 does into out, which a failure leaves as it was;
// the failure is worded like the reference decoder's ("parsing time ...").
Status ParseTimeInto(std::string_view text, Time& out);

}  // namespace fv::json
