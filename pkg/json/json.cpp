#include "pkg/json/json.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

namespace fv::json {

// ---------------------------------------------------------------------------------------
// ObjectID

bool ObjectID::IsZero() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string ObjectID::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(24, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<ObjectID> ObjectID::FromHex(std::string_view hex) {
  if (hex.size() != 24) return std::nullopt;
  ObjectID id;
  for (size_t i = 0; i < 12; ++i) {
    int hi = hexValue(hex[2 * i]);
    int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

// ---------------------------------------------------------------------------------------
// Time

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

int64_t Time::UnixMillis() const {
  // Taken from the next second below 1970, so that the earliest date a 64-bit count of
  // milliseconds holds does not overflow on the way.
  if (sec_ < 0 && nsec_ > 0) return (sec_ + 1) * 1000 + (nsec_ / 1000000 - 1000);
  return sec_ * 1000 + nsec_ / 1000000;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  const int64_t ns = d.count();
  return FromUnix(sec_ + ns / 1000000000, nsec_ + ns % 1000000000);
}

Time Time::TruncateMillis() const { return FromUnix(sec_, nsec_ - nsec_ % 1000000); }

namespace {

// civilFromDays gives the proleptic Gregorian date of a day count since 1970-01-01, for any
// day a 64-bit count of seconds can reach.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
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
  const int64_t days = (sec_ >= 0 ? sec_ : sec_ - 86399) / 86400;
  auto rest = static_cast<unsigned>(sec_ - days * 86400);
  int64_t y;
  unsigned mon, day;
  civilFromDays(days, y, mon, day);
  // Written digit by digit: this runs for every time in every answer.
  char buf[64];
  char* p = buf;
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
    put(static_cast<uint64_t>(nsec_), 9);
    while (p[-1] == '0') --p;  // the fraction keeps no trailing zeros
  }
  *p++ = 'Z';
  return std::string(buf, static_cast<size_t>(p - buf));
}

static bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

Status ParseTimeInto(std::string_view s, Time& out) {
  // 2006-01-02T15:04:05[.999999999](Z|+07:00)
  auto fail = [&] {
    return Error("parsing time \"" + std::string(s) + "\" as \"2006-01-02T15:04:05Z07:00\": cannot parse");
  };
  int Y, M, D, h, m, sec;
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return fail();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return fail();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return fail();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail();
  }
  if (pos != s.size() || M < 1 || M > 12 || D < 1 || h > 23 || m > 59 || sec > 59) return fail();
  if (D > 28) {
    static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = Y % 4 == 0 && (Y % 100 != 0 || Y % 400 == 0);
    if (D > kMonthDays[M - 1] || (M == 2 && D == 29 && !leap)) return fail();
  }
  const int64_t secs = daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 +
                       m * 60 + sec - offset;
  out = Time::FromUnix(secs, nanos);
  return {};
}

// ---------------------------------------------------------------------------------------
// Writer

// decodeRune reads one UTF-8 sequence at s[i]; an invalid one counts as one byte.
static size_t decodeRune(std::string_view s, size_t i, uint32_t& rune) {
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  auto cont = [&](size_t k, uint8_t lo, uint8_t hi) {
    if (i + k >= s.size()) return false;
    auto b = static_cast<uint8_t>(s[i + k]);
    return b >= lo && b <= hi;
  };
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i + k]) & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1, 0x80, 0xBF)) {
      rune = (b0 & 0x1Fu) << 6 | at(1);
      return 2;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF)) {
      rune = (b0 & 0x0Fu) << 12 | at(1) << 6 | at(2);
      return 3;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF)) {
      rune = (b0 & 0x07u) << 18 | at(1) << 12 | at(2) << 6 | at(3);
      return 4;
    }
  }
  rune = 0xFFFD;
  return 0;  // invalid
}

// plainSequence gives the length of the valid two- or three-byte UTF-8 sequence at s[i] when
// it is one that both the writer and the reader pass on unchanged (never U+2028 or U+2029,
// which start with E2), else 0 and the caller decides the long way. Cyrillic text is made
// of these.
static inline size_t plainSequence(std::string_view s, size_t i) {
  auto b0 = static_cast<uint8_t>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  // E0 and ED have narrower second bytes, E2 holds U+2028 and U+2029.
  if (b0 >= 0xE1 && b0 <= 0xEF && b0 != 0xED && b0 != 0xE2) return cont(1) && cont(2) ? 3 : 0;
  return 0;
}

// plainASCII8 tells whether the eight bytes at p are all ASCII that a string writes as it
// is: no control character, no '"', '\\', '<', '>' or '&'.
static inline bool plainASCII8(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t w;
  std::memcpy(&w, p, 8);
  if (w & kHigh) return false;
  auto hasZero = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  if (((w - kOnes * 0x20) & ~w & kHigh) != 0) return false;  // a byte below 0x20
  for (uint64_t c : {uint64_t{'"'}, uint64_t{'\\'}, uint64_t{'<'}, uint64_t{'>'}, uint64_t{'&'}}) {
    if (hasZero(w ^ (kOnes * c))) return false;
  }
  return true;
}

// twoByteRun8 tells whether the eight bytes at p are four two-byte UTF-8 sequences (U+0080 to
// U+07FF), which the writer and the reader both pass on unchanged: Cyrillic text four letters
// at a time.
static inline bool twoByteRun8(const char* p) {
  if constexpr (std::endian::native != std::endian::little) {
    return false;
  } else {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // Lead bytes 110xxxxx at even offsets, continuation bytes 10xxxxxx at odd ones.
    if ((w & 0xC0E0C0E0C0E0C0E0ull) != 0x80C080C080C080C0ull) return false;
    // A lead byte of C0 or C1 would be an overlong form: its bits 1 to 4 must not all be 0.
    uint64_t x = w & 0x001E001E001E001Eull;
    return ((x + 0x00FF00FF00FF00FFull) & 0x0100010001000100ull) == 0x0100010001000100ull;
  }
}

void WriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Bytes that go out as they are are copied in runs, not one by one.
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        // Within ASCII text, eight bytes at a time.
        ++i;
        while (i + 8 <= s.size() && plainASCII8(s.data() + i)) i += 8;
        continue;
      }
      flush();
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    if (i + 8 <= s.size() && twoByteRun8(s.data() + i)) {
      i += 8;
      continue;
    }
    if (size_t plain = plainSequence(s, i)) {
      i += plain;
      continue;
    }
    uint32_t rune;
    size_t n = decodeRune(s, i, rune);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      flush();
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush();
  out.push_back('"');
}

void WriteDouble(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    out += "null";  // no JSON form; never produced by the server's own data
    return;
  }
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(res.ptr - buf));
  if (!exp) {
    // shortest digits laid out without exponent: 9.223372036854776e+18 -> 9223372036854776000
    size_t e = t.find('e');
    std::string_view expText = t.substr(e + 1);
    if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
    int exponent = 0;
    std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
    std::string_view mant = t.substr(0, e);
    bool neg = !mant.empty() && mant[0] == '-';
    if (neg) mant.remove_prefix(1);
    char digitBuf[32];
    size_t digitCount = 0;
    for (char c : mant) {
      if (c != '.') digitBuf[digitCount++] = c;
    }
    std::string_view ds(digitBuf, digitCount);
    if (neg) out.push_back('-');
    if (exponent >= 0) {
      auto intLen = static_cast<size_t>(exponent) + 1;
      if (ds.size() <= intLen) {
        out += ds;
        out.append(intLen - ds.size(), '0');
      } else {
        out += ds.substr(0, intLen);
        out.push_back('.');
        out += ds.substr(intLen);
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += ds;
    }
    return;
  }
  {
    // e-07 -> e-7, as the reference writer cleans it up
    size_t n = t.size();
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
      out.append(t.substr(0, n - 2));
      out.push_back(t[n - 1]);
      return;
    }
  }
  out.append(t);
}

void WriteInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

void WriteTime(std::string& out, const Time& t) {
  if (!t.HasText()) {
    ++detail::encodeFailures;  // RFC 3339 has four digits for the year
    out += "null";
    return;
  }
  out.push_back('"');
  out += t.RFC3339();
  out.push_back('"');
}

void Value::Encode(std::string& out) const {
  switch (v_.index()) {
    case 0:
    case 1:
      out += "null";
      break;
    case 2:
      out += std::get<2>(v_) ? "true" : "false";
      break;
    case 3:
      WriteInt(out, std::get<3>(v_));
      break;
    case 4:
      WriteDouble(out, std::get<4>(v_));
      break;
    case 5:
      WriteString(out, std::get<5>(v_));
      break;
    case 6: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : *std::get<6>(v_)) {
        if (!first) out.push_back(',');
        first = false;
        e.Encode(out);
      }
      out.push_back(']');
      break;
    }
    case 7: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : *std::get<7>(v_)) {
        if (!first) out.push_back(',');
        first = false;
        WriteString(out, k);
        out.push_back(':');
        e.Encode(out);
      }
      out.push_back('}');
      break;
    }
    case 8:
      WriteTime(out, std::get<8>(v_));
      break;
    case 9:
      WriteInt(out, std::get<9>(v_).count());
      break;
    case 10:
      out += std::get<10>(v_).text;
      break;
  }
}

void Value::release(std::vector<Value>& pending) {
  auto take = [&pending](auto& items, auto&& valueOf) {
    if (!items || items.use_count() != 1) return;
    for (auto& e : *items) {
      Value& v = valueOf(e);
      if (v.IsArray() || v.IsObject()) pending.push_back(std::move(v));
    }
  };
  if (auto* a = std::get_if<6>(&v_)) take(*a, [](Value& v) -> Value& { return v; });
  if (auto* o = std::get_if<7>(&v_)) take(*o, [](auto& kv) -> Value& { return kv.second; });
}

Value::~Value() {
  if (!IsArray() && !IsObject()) return;
  std::vector<Value> pending;
  release(pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    v.release(pending);
  }
}

Node::~Node() {
  if (items.empty() && members.empty()) return;
  std::vector<Node> pending;
  auto release = [&pending](Node& n) {
    for (auto& e : n.items) {
      if (!e.items.empty() || !e.members.empty()) pending.push_back(std::move(e));
    }
    for (auto& m : n.members) {
      if (!m.second.items.empty() || !m.second.members.empty()) pending.push_back(std::move(m.second));
    }
  };
  release(*this);
  while (!pending.empty()) {
    Node n = std::move(pending.back());
    pending.pop_back();
    release(n);
  }
}

// ---------------------------------------------------------------------------------------
// Reader

namespace {

Node makeNode(Node::Kind kind) {
  Node n;
  n.kind = kind;
  return n;
}

// validUTF8 tells whether s holds only whole, valid UTF-8 sequences. It runs over every text
// of every document read, so the common cases go first: ASCII runs eight bytes at a time,
// two-byte sequences (Cyrillic) inline.
bool validUTF8(std::string_view s) {
  const auto* begin = reinterpret_cast<const uint8_t*>(s.data());
  const auto* p = begin;
  const auto* end = begin + s.size();
  while (p < end) {
    uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ull) break;
        p += 8;
      }
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      if (end - p >= 8 && twoByteRun8(reinterpret_cast<const char*>(p))) {
        p += 8;
        continue;
      }
      if (end - p < 2 || (p[1] & 0xC0) != 0x80) return false;
      p += 2;
      continue;
    }
    uint32_t rune;
    size_t n = decodeRune(s, static_cast<size_t>(p - begin), rune);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// sanitize replaces bytes that are not valid UTF-8 with U+FFFD, as the reference reader does.
std::string sanitize(std::string_view s) {
  if (validUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t rune;
    size_t n = decodeRune(s, i, rune);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// NodeBuilder builds Nodes straight from the parser's events, keeping members in order and
// duplicate keys as they came.
class NodeBuilder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Node root;
  std::optional<Error> failure;  // a number out of the float range

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    Node n = makeNode(Node::Kind::Object);
    n.members.reserve(16);  // spares the regrowths, each of which moves every member
    push(std::move(n));
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return pop(); }
  bool on_array_begin(boost::system::error_code&) {
    push(makeNode(Node::Kind::Array));
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) { return pop(); }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    // A key that arrives in one piece is read straight from the input.
    if (key_.empty()) {
      pendingKey_ = sanitize(std::string_view(s.data(), s.size()));
      return true;
    }
    key_.append(s.data(), s.size());
    pendingKey_ = sanitize(key_);
    key_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    str_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    Node n = makeNode(Node::Kind::String);
    if (str_.empty()) {
      n.s = sanitize(std::string_view(s.data(), s.size()));
    } else {
      str_.append(s.data(), s.size());
      n.s = sanitize(str_);
      str_.clear();
    }
    return leaf(std::move(n));
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    num_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code&) {
    Node n = makeNode(Node::Kind::Int);
    n.i = i;
    n.s = takeNum(s);
    if (n.s == "-0") {
      n.kind = Node::Kind::Double;  // keeps the sign for a float field
      n.d = -0.0;
    }
    return leaf(std::move(n));
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::system::error_code&) {
    Node n = makeNode(Node::Kind::Uint);
    n.u = u;
    n.s = takeNum(s);
    return leaf(std::move(n));
  }
  bool on_double(double d, boost::json::string_view s, boost::system::error_code&) {
    Node n = makeNode(Node::Kind::Double);
    n.d = d;
    n.s = takeNum(s);
    // Boost's own conversion can be an ulp off for long mantissas; from_chars rounds exactly.
    double exact = 0;
    auto [end, err] = std::from_chars(n.s.data(), n.s.data() + n.s.size(), exact);
    if (err == std::errc() && end == n.s.data() + n.s.size()) n.d = exact;
    if (std::isinf(n.d) && !failure) {
      // kept, and the rest still checked for syntax, which a syntax error there wins over
      failure = Error("json: cannot unmarshal number " + n.s + " into Go value of type float64");
    }
    return leaf(std::move(n));
  }
  bool on_bool(bool b, boost::system::error_code&) {
    Node n = makeNode(Node::Kind::Bool);
    n.b = b;
    return leaf(std::move(n));
  }
  bool on_null(boost::system::error_code&) { return leaf(Node{}); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  struct Frame {
    Node node;
    std::string key;  // the key this container stands under in its parent
  };

  std::string takeNum(boost::json::string_view s) {
    if (num_.empty()) return std::string(s.data(), s.size());  // the number came in one piece
    num_.append(s.data(), s.size());
    std::string t = std::move(num_);
    num_.clear();
    return t;
  }
  void push(Node n) {
    stack_.push_back(Frame{std::move(n), std::move(pendingKey_)});
    pendingKey_.clear();
  }
  bool pop() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    pendingKey_ = std::move(f.key);
    return leaf(std::move(f.node));
  }
  bool leaf(Node&& n) {
    if (stack_.empty()) {
      root = std::move(n);
      return true;
    }
    Node& parent = stack_.back().node;
    if (parent.kind == Node::Kind::Object) {
      parent.members.push_back(NodeMember{std::move(pendingKey_), std::move(n)});
      pendingKey_.clear();
    } else {
      parent.items.push_back(std::move(n));
    }
    return true;
  }

  std::vector<Frame> stack_;
  std::string pendingKey_, key_, str_, num_;
};

// quoteChar names a byte in an error text as the reference decoder does: the byte read as the
// code point of the same number, quoted and escaped as a Go literal would be.
std::string quoteChar(char ch) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(ch);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\\': s += "\\\\"; break;
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s.push_back(kHex[c >> 4]);
        s.push_back(kHex[c & 0xF]);
      } else if (c < 0x80) {
        s.push_back(static_cast<char>(c));
      } else if (c < 0xA1 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen
        s += "\\u00";
        s.push_back(kHex[c >> 4]);
        s.push_back(kHex[c & 0xF]);
      } else {  // Latin-1 letters and signs, as UTF-8
        s.push_back(static_cast<char>(0xC0 | c >> 6));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
  }
  return s + "'";
}

// SyntaxScanner checks JSON text byte by byte as the reference decoder's scanner does, to
// word a syntax error exactly as it words it. It runs only once the parser has failed.
class SyntaxScanner {
 public:
  // Check gives the error of text, or nothing when text holds a valid value; stream reads only
  // the first value, as a stream decoder does.
  static std::optional<std::string> Check(std::string_view text, bool stream) {
    SyntaxScanner sc;
    for (char c : text) {
      if (sc.step(c)) return sc.err_;
      if (stream && sc.state_ == St::kEndTop) return std::nullopt;
    }
    // A number at the top level ends only at the next byte: a blank stands in for it.
    if (sc.step(' ')) return stream ? std::string("unexpected EOF") : sc.err_;
    if (sc.state_ == St::kEndTop) return std::nullopt;
    return std::string(stream ? "unexpected EOF" : "unexpected end of JSON input");
  }

 private:
  enum class St {
    kBeginValueOrEmpty, kBeginValue, kBeginStringOrEmpty, kBeginString, kEndValue, kEndTop,
    kInString, kInStringEsc, kEscU, kEscU1, kEscU12, kEscU123, kNeg, k1, k0, kDot, kDot0, kE,
    kESign, kE0, kT, kTr, kTru, kF, kFa, kFal, kFals, kN, kNu, kNul,
  };
  enum class Ps : uint8_t { kObjectKey, kObjectValue, kArrayValue };
  static constexpr size_t kMaxDepth = 10000;

  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  // step takes one byte and tells whether it is an error, whose text is then in err_.
  bool step(char c) {
    for (;;) {
      switch (state_) {
        case St::kBeginValueOrEmpty:
          if (space(c)) return false;
          state_ = c == ']' ? St::kEndValue : St::kBeginValue;
          continue;
        case St::kBeginValue:
          if (space(c)) return false;
          switch (c) {
            case '{':
              return push(c, Ps::kObjectKey, St::kBeginStringOrEmpty);
            case '[':
              return push(c, Ps::kArrayValue, St::kBeginValueOrEmpty);
            case '"':
              return to(St::kInString);
            case '-':
              return to(St::kNeg);
            case '0':
              return to(St::k0);
            case 't':
              return to(St::kT);
            case 'f':
              return to(St::kF);
            case 'n':
              return to(St::kN);
            default:
              if (c >= '1' && c <= '9') return to(St::k1);
              return fail(c, "looking for beginning of value");
          }
        case St::kBeginStringOrEmpty:
          if (space(c)) return false;
          if (c == '}') {
            stack_.back() = Ps::kObjectValue;
            state_ = St::kEndValue;
          } else {
            state_ = St::kBeginString;
          }
          continue;
        case St::kBeginString:
          if (space(c)) return false;
          if (c == '"') return to(St::kInString);
          return fail(c, "looking for beginning of object key string");
        case St::kEndValue:
          if (stack_.empty()) {
            state_ = St::kEndTop;
            continue;
          }
          if (space(c)) return false;
          switch (stack_.back()) {
            case Ps::kObjectKey:
              if (c != ':') return fail(c, "after object key");
              stack_.back() = Ps::kObjectValue;
              return to(St::kBeginValue);
            case Ps::kObjectValue:
              if (c == ',') {
                stack_.back() = Ps::kObjectKey;
                return to(St::kBeginString);
              }
              if (c == '}') return pop();
              return fail(c, "after object key:value pair");
            case Ps::kArrayValue:
              if (c == ',') return to(St::kBeginValue);
              if (c == ']') return pop();
              return fail(c, "after array element");
          }
          return false;
        case St::kEndTop:
          if (!space(c)) return fail(c, "after top-level value");
          return false;
        case St::kInString:
          if (c == '"') return to(St::kEndValue);
          if (c == '\\') return to(St::kInStringEsc);
          if (static_cast<unsigned char>(c) < 0x20) return fail(c, "in string literal");
          return false;
        case St::kInStringEsc:
          if (c == 'u') return to(St::kEscU);
          if (std::strchr("bfnrt\\/\"", c) != nullptr && c != '\0') return to(St::kInString);
          return fail(c, "in string escape code");
        case St::kEscU:
        case St::kEscU1:
        case St::kEscU12:
        case St::kEscU123:
          if (!hex(c)) return fail(c, "in \\u hexadecimal character escape");
          state_ = state_ == St::kEscU123 ? St::kInString : static_cast<St>(static_cast<int>(state_) + 1);
          return false;
        case St::kNeg:
          if (c == '0') return to(St::k0);
          if (c >= '1' && c <= '9') return to(St::k1);
          return fail(c, "in numeric literal");
        case St::k1:
          if (digit(c)) return false;
          state_ = St::k0;
          continue;
        case St::k0:
          if (c == '.') return to(St::kDot);
          if (c == 'e' || c == 'E') return to(St::kE);
          state_ = St::kEndValue;
          continue;
        case St::kDot:
          if (digit(c)) return to(St::kDot0);
          return fail(c, "after decimal point in numeric literal");
        case St::kDot0:
          if (digit(c)) return false;
          if (c == 'e' || c == 'E') return to(St::kE);
          state_ = St::kEndValue;
          continue;
        case St::kE:
          state_ = St::kESign;
          if (c == '+' || c == '-') return false;
          continue;
        case St::kESign:
          if (digit(c)) return to(St::kE0);
          return fail(c, "in exponent of numeric literal");
        case St::kE0:
          if (digit(c)) return false;
          state_ = St::kEndValue;
          continue;
        case St::kT:
          return literal(c, 'r', St::kTr, "in literal true (expecting 'r')");
        case St::kTr:
          return literal(c, 'u', St::kTru, "in literal true (expecting 'u')");
        case St::kTru:
          return literal(c, 'e', St::kEndValue, "in literal true (expecting 'e')");
        case St::kF:
          return literal(c, 'a', St::kFa, "in literal false (expecting 'a')");
        case St::kFa:
          return literal(c, 'l', St::kFal, "in literal false (expecting 'l')");
        case St::kFal:
          return literal(c, 's', St::kFals, "in literal false (expecting 's')");
        case St::kFals:
          return literal(c, 'e', St::kEndValue, "in literal false (expecting 'e')");
        case St::kN:
          return literal(c, 'u', St::kNu, "in literal null (expecting 'u')");
        case St::kNu:
          return literal(c, 'l', St::kNul, "in literal null (expecting 'l')");
        case St::kNul:
          return literal(c, 'l', St::kEndValue, "in literal null (expecting 'l')");
      }
    }
  }

  bool to(St next) {
    state_ = next;
    return false;
  }
  bool literal(char c, char want, St next, std::string_view context) {
    if (c != want) return fail(c, context);
    return to(next);
  }
  bool push(char c, Ps ps, St next) {
    if (stack_.size() >= kMaxDepth) return fail(c, "exceeded max depth");
    stack_.push_back(ps);
    return to(next);
  }
  bool pop() {
    stack_.pop_back();
    return to(stack_.empty() ? St::kEndTop : St::kEndValue);
  }
  bool fail(char c, std::string_view context) {
    err_ = "invalid character " + quoteChar(c) + " " + std::string(context);
    return true;
  }

  St state_ = St::kBeginValue;
  std::vector<Ps> stack_;
  std::string err_;
};

int hex4(std::string_view s, size_t pos) {
  if (pos + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    int d = hexValue(s[i]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// unpairedSurrogatesReplaced gives text with every escape of a surrogate that is not one half
// of a valid pair written as \ufffd (the same length), or nothing when there is none. The
// parser refuses such escapes; the reference decoder reads them as U+FFFD.
std::optional<std::string> unpairedSurrogatesReplaced(std::string_view text) {
  std::optional<std::string> out;
  size_t i = 0;
  while ((i = text.find('\\', i)) != std::string_view::npos) {
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      i += 2;
      continue;
    }
    const int first = hex4(text, i + 2);
    if (first < 0xD800 || first > 0xDFFF) {
      i += first < 0 ? 2 : 6;
      continue;
    }
    if (first <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
      const int second = hex4(text, i + 8);
      if (second >= 0xDC00 && second <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!out) out.emplace(text);
    out->replace(i, 6, "\\ufffd");
    i += 6;
  }
  return out;
}

boost::json::parse_options parseOptions() {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;  // invalid bytes become U+FFFD, not a failure
  opt.max_depth = 10000;          // as deep as the reference decoder goes
  return opt;
}

// parseText runs a fresh parser with handler arguments args over text: once more with unpaired
// surrogate escapes made U+FFFD when the first run fails and the text has any. whole: only
// blanks may follow the value; stream: the value was taken as a stream decoder takes it.
template <class H, class... Args>
Status parseText(std::optional<boost::json::basic_parser<H>>& p, std::string_view text, bool whole, bool stream,
                 const Args&... args) {
  std::optional<std::string> fixed;
  for (;;) {
    p.emplace(parseOptions(), args...);
    boost::system::error_code ec;
    const size_t used = p->write_some(false, text.data(), text.size(), ec);
    if (!ec) {
      if (whole) {
        for (size_t i = used; i < text.size(); ++i) {
          char c = text[i];
          if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return Error("invalid character " + quoteChar(c) + " after top-level value");
          }
        }
      }
      return {};
    }
    if (!fixed && (fixed = unpairedSurrogatesReplaced(text))) {
      text = *fixed;
      continue;
    }
    if (auto err = SyntaxScanner::Check(text, stream)) return Error(std::move(*err));
    // Only a number whose exponent does not fit 32 bits gets here: its value is out of any range.
    return Error("json: cannot unmarshal number into Go value of type float64");
  }
}

Result<Node> parseImpl(std::string_view text, bool whole, bool stream) {
  std::optional<boost::json::basic_parser<NodeBuilder>> p;
  if (auto st = parseText(p, text, whole, stream); !st) return st.error();
  if (p->handler().failure) return *p->handler().failure;
  return std::move(p->handler().root);
}

// A stream decoder skips leading blanks and reads exactly one value.
std::optional<std::string_view> firstValueText(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size()) return std::nullopt;
  return text.substr(i);
}

// describe names a value of the wrong type as the reference decoder's error text does.
std::string describe(std::string_view kind, std::string_view numberText, std::string_view type) {
  if (kind != "number") return std::string(kind);
  if (type == "string" || type == "bool" || type.starts_with("[]") || type == "map" || type.starts_with("models.")) {
    return "number";
  }
  return "number " + std::string(numberText);
}

Error typeErrorAt(const std::string& what, std::string_view structName, const std::string& path,
                  std::string_view type) {
  if (structName.empty()) {
    return Error("json: cannot unmarshal " + what + " into Go value of type " + std::string(type));
  }
  return Error("json: cannot unmarshal " + what + " into Go struct field " + std::string(structName) + "." + path +
               " of type " + std::string(type));
}

using detail::Scalar;
using detail::Shape;
using detail::Target;
using detail::Took;

// StreamReader fills a typed target straight from the parser's events. The first wrong type
// is kept and everything after it only checked for syntax, so that a syntax error anywhere
// in the document wins, as with the reference decoder, which checks the whole text first.
// Its own state is on explicit stacks: nesting costs no recursion here.
class StreamReader {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit StreamReader(Target root) : root_(root) { stack_.reserve(8); }

  // failure is the first wrong type met, if any.
  const std::optional<Error>& failure() const { return failure_; }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code&) { return begin(true); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return end(); }
  bool on_array_begin(boost::system::error_code&) { return begin(false); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return end(); }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (failure_) return true;
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (failure_) return true;
    // A key that arrives in one piece is read straight from the input.
    std::string_view key(s.data(), s.size());
    if (!key_.empty()) {
      key_.append(s.data(), s.size());
      key = key_;
    }
    std::string fixed;
    if (!validUTF8(key)) {
      fixed = sanitize(key);
      key = fixed;
    }
    if (!tree_.empty()) {
      treeKey_.assign(key);
      key_.clear();
      return true;
    }
    Frame& f = stack_.back();
    if (f.kind == FrameKind::kRecord) {
      f.field = f.target.ops->find(key, f.next);
      pending_ = f.field < 0 ? Target{} : f.target.ops->field(f.target.p, f.field);
    } else if (f.kind == FrameKind::kMap) {
      pending_ = f.target.ops->entry(f.target.p, std::string(key));
    } else {
      pending_ = Target{};
    }
    key_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (failure_) return true;
    str_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (failure_) return true;
    std::string_view text(s.data(), s.size());
    if (!str_.empty()) {
      str_.append(s.data(), s.size());
      text = str_;
    }
    std::string fixed;
    if (!validUTF8(text)) {
      fixed = sanitize(text);
      text = fixed;
    }
    Scalar v;
    v.kind = Scalar::Kind::String;
    v.text = text;
    scalar(v);
    str_.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    if (failure_) return true;
    num_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code&) {
    if (failure_) return true;
    Scalar v;
    v.kind = Scalar::Kind::Int;
    v.i = i;
    v.text = numberText(s);
    if (v.text == "-0") {
      v.kind = Scalar::Kind::Double;  // keeps the sign for a float field
      v.d = -0.0;
    }
    scalar(v);
    num_.clear();
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::system::error_code&) {
    if (failure_) return true;
    Scalar v;
    v.kind = Scalar::Kind::Uint;
    v.u = u;
    v.text = numberText(s);
    scalar(v);
    num_.clear();
    return true;
  }
  bool on_double(double d, boost::json::string_view s, boost::system::error_code&) {
    if (failure_) return true;
    Scalar v;
    v.kind = Scalar::Kind::Double;
    v.d = d;
    v.text = numberText(s);
    // Boost's own conversion can be an ulp off for long mantissas; from_chars rounds exactly.
    // A number beyond the float range stays infinite: only a field that takes it fails.
    double exact = 0;
    auto [end, err] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), exact);
    if (err == std::errc() && end == v.text.data() + v.text.size()) v.d = exact;
    scalar(v);
    num_.clear();
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    if (failure_) return true;
    Scalar v;
    v.kind = Scalar::Kind::Bool;
    v.b = b;
    scalar(v);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    if (failure_) return true;
    scalar(Scalar{});
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  enum class FrameKind { kRecord, kVector, kMap, kSkip };
  struct Frame {
    FrameKind kind;
    Target target;
    size_t next = 0;  // record: where the search for the next key starts
    int field = -1;   // record: the field being read
  };
  // Building is an array or object of an any-value field, being read.
  struct Building {
    bool object = false;
    Array items;
    Object members;
    std::string key;  // the key it stands under in the object that holds it
  };

  bool begin(bool object) {
    if (failure_) return true;
    if (!tree_.empty()) {
      tree_.push_back(Building{object, {}, {}, std::move(treeKey_)});
      treeKey_.clear();
      return true;
    }
    Target t = resolve(nextTarget());
    if (t.ops == nullptr) {
      stack_.push_back(Frame{FrameKind::kSkip, t});
    } else if (object && t.ops->shape == Shape::kRecord) {
      stack_.push_back(Frame{FrameKind::kRecord, t});
    } else if (object && t.ops->shape == Shape::kMap) {
      stack_.push_back(Frame{FrameKind::kMap, t});
    } else if (!object && t.ops->shape == Shape::kVector) {
      t.ops->clear(t.p);
      stack_.push_back(Frame{FrameKind::kVector, t});
    } else if (t.ops->shape == Shape::kValue) {
      treeTarget_ = t;
      tree_.push_back(Building{object, {}, {}, {}});
    } else {
      mismatch(object ? "object" : "array", t.ops->typeName());
    }
    return true;
  }
  bool end() {
    if (failure_) return true;
    if (tree_.empty()) {
      stack_.pop_back();
      return true;
    }
    Building b = std::move(tree_.back());
    tree_.pop_back();
    treeKey_ = std::move(b.key);
    place(b.object ? Value(std::move(b.members)) : Value(std::move(b.items)));
    return true;
  }
  // place puts a finished value of an any-value field where it belongs.
  void place(Value&& v) {
    if (tree_.empty()) {
      treeTarget_.ops->set(treeTarget_.p, std::move(v));
    } else if (tree_.back().object) {
      tree_.back().members[std::move(treeKey_)] = std::move(v);  // of two equal keys the later wins
      treeKey_.clear();
    } else {
      tree_.back().items.push_back(std::move(v));
    }
  }

  // nextTarget gives where the value that starts now goes.
  Target nextTarget() {
    if (stack_.empty()) return root_;
    Frame& f = stack_.back();
    if (f.kind == FrameKind::kVector) return f.target.ops->append(f.target.p);
    if (f.kind == FrameKind::kSkip) return Target{};
    return std::exchange(pending_, Target{});
  }
  // resolve fills optionals on the way to the value that takes a non-null value.
  static Target resolve(Target t) {
    while (t.ops != nullptr && t.ops->shape == Shape::kOptional) t = t.ops->engage(t.p);
    return t;
  }

  void scalar(const Scalar& v) {
    const bool outOfRange = v.kind == Scalar::Kind::Double && std::isinf(v.d);
    if (!tree_.empty()) {
      if (outOfRange) {
        mismatch(describe("number", v.text, "float64"), "float64");
        return;
      }
      place(valueOf(v));
      return;
    }
    Target t = nextTarget();
    if (t.ops == nullptr) return;
    if (v.kind == Scalar::Kind::Null) {
      // null sets a list, a map, an optional or an any value back to none; other fields,
      // records among them, stay as they are
      if (t.ops->shape == Shape::kValue) {
        t.ops->set(t.p, Value(nullptr));
      } else if (t.ops->clear != nullptr) {
        t.ops->clear(t.p);
      }
      return;
    }
    t = resolve(t);
    if (t.ops->shape == Shape::kValue) {
      if (outOfRange) {
        mismatch(describe("number", v.text, "float64"), "float64");
        return;
      }
      t.ops->set(t.p, valueOf(v));
      return;
    }
    if (t.ops->shape != Shape::kScalar) {
      const std::string type = t.ops->typeName();
      mismatch(describe(kindWord(v), v.text, type), type);
      return;
    }
    Error err;
    switch (outOfRange ? Took::kMismatch : t.ops->take(t.p, v, err)) {
      case Took::kOk:
        break;
      case Took::kMismatch: {
        const std::string type = t.ops->typeName();
        mismatch(describe(kindWord(v), v.text, type), type);
        break;
      }
      case Took::kFailed:
        failure_ = std::move(err);
        break;
    }
  }

  static std::string_view kindWord(const Scalar& v) {
    switch (v.kind) {
      case Scalar::Kind::Null:
        return "null";
      case Scalar::Kind::Bool:
        return "bool";
      case Scalar::Kind::String:
        return "string";
      default:
        return "number";
    }
  }
  static Value valueOf(const Scalar& v) {
    switch (v.kind) {
      case Scalar::Kind::Null:
        return Value(nullptr);
      case Scalar::Kind::Bool:
        return Value(v.b);
      case Scalar::Kind::Int:
        return Value(static_cast<double>(v.i));
      case Scalar::Kind::Uint:
        return Value(static_cast<double>(v.u));
      case Scalar::Kind::Double:
        return Value(v.d);
      case Scalar::Kind::String:
        return Value(std::string(v.text));
    }
    return Value(nullptr);
  }

  // mismatch keeps the wrong-type failure of a value (what) that a field of the given type
  // cannot take, named by where it sits: the innermost record and the field keys leading to it.
  void mismatch(const std::string& what, const std::string& type) {
    std::string_view structName;
    std::string path;
    for (const Frame& f : stack_) {
      if (f.kind != FrameKind::kRecord || f.field < 0) continue;
      structName = f.target.ops->recordName;
      if (!path.empty()) path.push_back('.');
      path += f.target.ops->key(f.field);
    }
    failure_ = typeErrorAt(what, structName, path, type);
  }

  std::string_view numberText(boost::json::string_view s) {
    if (num_.empty()) return std::string_view(s.data(), s.size());  // the number came in one piece
    num_.append(s.data(), s.size());
    return num_;
  }

  Target root_;
  Target pending_;  // the target of the key just read
  std::vector<Frame> stack_;
  std::string key_, str_, num_;
  std::optional<Error> failure_;
  std::vector<Building> tree_;  // the open containers of an any-value field
  Target treeTarget_;           // that field
  std::string treeKey_;         // the key just read inside it
};

}  // namespace

Result<Node> Parse(std::string_view text) { return parseImpl(text, true, false); }

Result<Node> ParseFirst(std::string_view text) {
  auto first = firstValueText(text);
  if (!first) return Error("EOF");
  return parseImpl(*first, false, true);
}

namespace detail {

Status Decode(std::string_view text, Target root, bool whole) {
  if (!whole) {
    auto first = firstValueText(text);
    if (!first) return Error("EOF");
    text = *first;
  }
  std::optional<boost::json::basic_parser<StreamReader>> p;
  if (auto st = parseText(p, text, whole, !whole, root); !st) return st;
  if (p->handler().failure()) return *p->handler().failure();
  return {};
}

}  // namespace detail

bool EqualFoldKey(std::string_view a, std::string_view b) {
  // b is a field key (ASCII); a may hold the two non-ASCII letters that fold to k and s
  size_t i = 0;
  for (char cb : b) {
    if (i >= a.size()) return false;
    char lb = (cb >= 'A' && cb <= 'Z') ? static_cast<char>(cb + 32) : cb;
    auto ca = static_cast<unsigned char>(a[i]);
    if (ca < 0x80) {
      char la = (ca >= 'A' && ca <= 'Z') ? static_cast<char>(ca + 32) : static_cast<char>(ca);
      if (la != lb) return false;
      ++i;
    } else if (lb == 'k' && a.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      i += 3;
    } else if (lb == 's' && a.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
      i += 2;
    } else {
      return false;
    }
  }
  return i == a.size();
}

Value NodeToValue(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return Value(nullptr);
    case Node::Kind::Bool:
      return Value(n.b);
    case Node::Kind::Int:
      return Value(static_cast<double>(n.i));
    case Node::Kind::Uint:
      return Value(static_cast<double>(n.u));
    case Node::Kind::Double:
      return Value(n.d);
    case Node::Kind::String:
      return Value(n.s);
    case Node::Kind::Array: {
      Array a;
      a.reserve(n.items.size());
      for (const auto& e : n.items) a.push_back(NodeToValue(e));
      return Value(std::move(a));
    }
    case Node::Kind::Object: {
      Object o;
      for (const auto& [k, e] : n.members) o[k] = NodeToValue(e);
      return Value(std::move(o));
    }
  }
  return Value(nullptr);
}

Error TypeError(const Node& n, const DecodeContext& ctx, std::string_view type) {
  std::string_view kind;
  switch (n.kind) {
    case Node::Kind::Null:
      kind = "null";
      break;
    case Node::Kind::Bool:
      kind = "bool";
      break;
    case Node::Kind::Int:
    case Node::Kind::Uint:
    case Node::Kind::Double:
      kind = "number";
      break;
    case Node::Kind::String:
      kind = "string";
      break;
    case Node::Kind::Array:
      kind = "array";
      break;
    case Node::Kind::Object:
      kind = "object";
      break;
  }
  return typeErrorAt(describe(kind, n.s, type), ctx.structName, ctx.Path(), type);
}

std::string DecodeContext::Path() const {
  if (!parent) return std::string();
  std::string up = parent->Path();
  if (up.empty()) return std::string(key);
  up.push_back('.');
  up += key;
  return up;
}

namespace {

// Syntax only: every event is accepted and nothing is kept.
struct SyntaxOnly {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec = boost::system::error_code;
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_key_part(boost::json::string_view, std::size_t, ec&) { return true; }
  bool on_key(boost::json::string_view, std::size_t, ec&) { return true; }
  bool on_string_part(boost::json::string_view, std::size_t, ec&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, ec&) { return true; }
  bool on_number_part(boost::json::string_view, ec&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, ec&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, ec&) { return true; }
  bool on_double(double, boost::json::string_view, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(boost::json::string_view, ec&) { return true; }
  bool on_comment(boost::json::string_view, ec&) { return true; }
};

}  // namespace

struct FirstValueWatch::Impl {
  // The same options as the decoder, so that both see the same syntax (and depth limit).
  boost::json::basic_parser<SyntaxOnly> parser{parseOptions()};
  bool settled = false;
};

FirstValueWatch::FirstValueWatch() : impl_(std::make_unique<Impl>()) {}
FirstValueWatch::~FirstValueWatch() = default;

bool FirstValueWatch::Feed(std::string_view piece) {
  if (impl_->settled || piece.empty()) return impl_->settled;
  boost::system::error_code ec;
  // "more": a number at the end of a piece may go on in the next one.
  impl_->parser.write_some(true, piece.data(), piece.size(), ec);
  impl_->settled = ec || impl_->parser.done();
  return impl_->settled;
}

}  // namespace fv::json
