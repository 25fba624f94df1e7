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

Time Time::Now() {
  return Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

Time Time::FromUnixMillis(int64_t ms) {
  // nanosecond time points span about 1678 to 2262; dates beyond are clamped
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000;
  ms = std::clamp(ms, -kLimit, kLimit);
  return Time(TimePoint(std::chrono::milliseconds(ms)));
}

int64_t Time::UnixMillis() const {
  return std::chrono::floor<std::chrono::milliseconds>(tp_.time_since_epoch()).count();
}

int64_t Time::Unix() const { return std::chrono::floor<std::chrono::seconds>(tp_.time_since_epoch()).count(); }

Time Time::TruncateMillis() const {
  if (!set_) return *this;
  return Time(std::chrono::floor<std::chrono::milliseconds>(tp_));
}

std::string Time::RFC3339() const {
  if (!set_) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  // Split off the fraction first and do the calendar in whole seconds: near the ends of the
  // nanosecond range, the start of the day lies outside it.
  int64_t ns = tp_.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  sys_seconds whole{seconds(secs)};
  auto days = floor<std::chrono::days>(whole);
  year_month_day ymd{days};
  auto rest = whole - days;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  // Written digit by digit: this runs for every time in every answer.
  char buf[48];
  char* p = buf;
  auto put = [&p](unsigned v, int width) {
    for (int k = width - 1; k >= 0; --k) {
      p[k] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += width;
  };
  // A nanosecond clock spans the years 1677 to 2262: always four digits.
  put(static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  *p++ = '-';
  put(static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  put(static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  put(static_cast<unsigned>(h.count()), 2);
  *p++ = ':';
  put(static_cast<unsigned>(m.count()), 2);
  *p++ = ':';
  put(static_cast<unsigned>(s.count()), 2);
  if (nanos > 0) {
    *p++ = '.';
    put(static_cast<unsigned>(nanos), 9);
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
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && nanos == 0 && offset == 0) {
    out = Time();  // the zero time, as the writer writes it
    return {};
  }
  // nanosecond time points span about 1678 to 2262
  if (Y < 1678 || Y > 2261) {
    return Error("parsing time \"" + std::string(s) + "\": year outside of range [1678,2261]");
  }
  using namespace std::chrono;
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (!ymd.ok()) return fail();
  auto tp = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
  out = Time(time_point_cast<nanoseconds>(tp) + nanoseconds(nanos));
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
  bool on_double(double d, boost::json::string_view s, boost::system::error_code& ec) {
    if (std::isinf(d)) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    Node n = makeNode(Node::Kind::Double);
    n.d = d;
    n.s = takeNum(s);
    // Boost's own conversion can be an ulp off for long mantissas; from_chars rounds exactly.
    double exact = 0;
    auto [end, err] = std::from_chars(n.s.data(), n.s.data() + n.s.size(), exact);
    if (err == std::errc() && end == n.s.data() + n.s.size()) n.d = exact;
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

std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  s.push_back(c);
  return s + "'";
}

// runParser feeds text to p and words a syntax error as the reference decoder does.
template <class H>
Status runParser(boost::json::basic_parser<H>& p, std::string_view text, bool whole) {
  boost::system::error_code ec;
  size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (ec == boost::json::error::incomplete || used >= text.size()) {
      return Error("unexpected end of JSON input");
    }
    if (ec == boost::json::error::exponent_overflow) {
      return Error("json: cannot unmarshal number " + std::string(text.substr(used)) +
                   " into Go value of type float64");
    }
    return Error("invalid character " + quoteChar(text[used]) + " looking for beginning of value");
  }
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

boost::json::parse_options parseOptions() {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;  // invalid bytes become U+FFFD, not a failure
  return opt;
}

Result<Node> parseImpl(std::string_view text, bool whole) {
  boost::json::basic_parser<NodeBuilder> p(parseOptions());
  if (auto st = runParser(p, text, whole); !st) return st.error();
  return std::move(p.handler().root);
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

  bool on_object_begin(boost::system::error_code& ec) {
    if (failure_) return true;
    if (treeDepth_ > 0) return enterTree([&] { return tree_.on_object_begin(ec); });
    Target t = resolve(nextTarget());
    if (t.ops == nullptr) {
      stack_.push_back(Frame{FrameKind::kSkip, t});
    } else if (t.ops->shape == Shape::kRecord) {
      stack_.push_back(Frame{FrameKind::kRecord, t});
    } else if (t.ops->shape == Shape::kMap) {
      stack_.push_back(Frame{FrameKind::kMap, t});
    } else if (t.ops->shape == Shape::kValue) {
      startTree(t);
      return enterTree([&] { return tree_.on_object_begin(ec); });
    } else {
      mismatch("object", {}, t);
    }
    return true;
  }
  bool on_object_end(std::size_t n, boost::system::error_code& ec) {
    if (failure_) return true;
    if (treeDepth_ > 0) return leaveTree([&] { return tree_.on_object_end(n, ec); });
    stack_.pop_back();
    return true;
  }
  bool on_array_begin(boost::system::error_code& ec) {
    if (failure_) return true;
    if (treeDepth_ > 0) return enterTree([&] { return tree_.on_array_begin(ec); });
    Target t = resolve(nextTarget());
    if (t.ops == nullptr) {
      stack_.push_back(Frame{FrameKind::kSkip, t});
    } else if (t.ops->shape == Shape::kVector) {
      t.ops->clear(t.p);
      stack_.push_back(Frame{FrameKind::kVector, t});
    } else if (t.ops->shape == Shape::kValue) {
      startTree(t);
      return enterTree([&] { return tree_.on_array_begin(ec); });
    } else {
      mismatch("array", {}, t);
    }
    return true;
  }
  bool on_array_end(std::size_t n, boost::system::error_code& ec) {
    if (failure_) return true;
    if (treeDepth_ > 0) return leaveTree([&] { return tree_.on_array_end(n, ec); });
    stack_.pop_back();
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t n, boost::system::error_code& ec) {
    if (failure_) return true;
    if (treeDepth_ > 0) return tree_.on_key_part(s, n, ec);
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t n, boost::system::error_code& ec) {
    if (failure_) return true;
    if (treeDepth_ > 0) return tree_.on_key(s, n, ec);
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

  bool on_string_part(boost::json::string_view s, std::size_t n, boost::system::error_code& ec) {
    if (failure_) return true;
    if (treeDepth_ > 0) return tree_.on_string_part(s, n, ec);
    str_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t n, boost::system::error_code& ec) {
    if (failure_) return true;
    if (treeDepth_ > 0) return tree_.on_string(s, n, ec);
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

  bool on_number_part(boost::json::string_view s, boost::system::error_code& ec) {
    if (failure_) return true;
    if (treeDepth_ > 0) return tree_.on_number_part(s, ec);
    num_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code& ec) {
    if (failure_) return true;
    if (treeDepth_ > 0) return tree_.on_int64(i, s, ec);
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
  bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::system::error_code& ec) {
    if (failure_) return true;
    if (treeDepth_ > 0) return tree_.on_uint64(u, s, ec);
    Scalar v;
    v.kind = Scalar::Kind::Uint;
    v.u = u;
    v.text = numberText(s);
    scalar(v);
    num_.clear();
    return true;
  }
  bool on_double(double d, boost::json::string_view s, boost::system::error_code& ec) {
    if (std::isinf(d)) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    if (failure_) return true;
    if (treeDepth_ > 0) return tree_.on_double(d, s, ec);
    Scalar v;
    v.kind = Scalar::Kind::Double;
    v.d = d;
    v.text = numberText(s);
    // Boost's own conversion can be an ulp off for long mantissas; from_chars rounds exactly.
    double exact = 0;
    auto [end, err] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), exact);
    if (err == std::errc() && end == v.text.data() + v.text.size()) v.d = exact;
    scalar(v);
    num_.clear();
    return true;
  }
  bool on_bool(bool b, boost::system::error_code& ec) {
    if (failure_) return true;
    if (treeDepth_ > 0) return tree_.on_bool(b, ec);
    Scalar v;
    v.kind = Scalar::Kind::Bool;
    v.b = b;
    scalar(v);
    return true;
  }
  bool on_null(boost::system::error_code& ec) {
    if (failure_) return true;
    if (treeDepth_ > 0) return tree_.on_null(ec);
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
    Target t = nextTarget();
    if (t.ops == nullptr) return;
    if (v.kind == Scalar::Kind::Null) {
      // null leaves a field as it is; only an any-value field takes it
      if (t.ops->shape == Shape::kValue) t.ops->set(t.p, Value(nullptr));
      return;
    }
    t = resolve(t);
    if (t.ops->shape == Shape::kValue) {
      t.ops->set(t.p, valueOf(v));
      return;
    }
    if (t.ops->shape != Shape::kScalar) {
      mismatch(kindWord(v), v.text, t);
      return;
    }
    Error err;
    switch (t.ops->take(t.p, v, err)) {
      case Took::kOk:
        break;
      case Took::kMismatch:
        mismatch(kindWord(v), v.text, t);
        break;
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

  // mismatch keeps the wrong-type failure of a value that target t cannot take, named by
  // where t sits: the innermost record and the field keys leading to it.
  void mismatch(std::string_view kind, std::string_view numberText, Target t) {
    std::string type = t.ops->typeName();
    std::string_view structName;
    std::string path;
    for (const Frame& f : stack_) {
      if (f.kind != FrameKind::kRecord || f.field < 0) continue;
      structName = f.target.ops->recordName;
      if (!path.empty()) path.push_back('.');
      path += f.target.ops->key(f.field);
    }
    failure_ = typeErrorAt(describe(kind, numberText, type), structName, path, type);
  }

  std::string_view numberText(boost::json::string_view s) {
    if (num_.empty()) return std::string_view(s.data(), s.size());  // the number came in one piece
    num_.append(s.data(), s.size());
    return num_;
  }

  // An any-value field is read as a document tree, then turned into its value.
  void startTree(Target t) {
    treeTarget_ = t;
    tree_ = NodeBuilder();
  }
  template <class Event>
  bool enterTree(Event event) {
    ++treeDepth_;
    return event();
  }
  template <class Event>
  bool leaveTree(Event event) {
    bool ok = event();
    if (--treeDepth_ == 0) treeTarget_.ops->set(treeTarget_.p, NodeToValue(tree_.root));
    return ok;
  }

  Target root_;
  Target pending_;  // the target of the key just read
  std::vector<Frame> stack_;
  std::string key_, str_, num_;
  std::optional<Error> failure_;
  NodeBuilder tree_;
  Target treeTarget_;
  int treeDepth_ = 0;
};

}  // namespace

Result<Node> Parse(std::string_view text) { return parseImpl(text, true); }

Result<Node> ParseFirst(std::string_view text) {
  auto first = firstValueText(text);
  if (!first) return Error("EOF");
  return parseImpl(*first, false);
}

namespace detail {

Status Decode(std::string_view text, Target root, bool whole) {
  if (!whole) {
    auto first = firstValueText(text);
    if (!first) return Error("EOF");
    text = *first;
  }
  boost::json::basic_parser<StreamReader> p(parseOptions(), root);
  if (auto st = runParser(p, text, whole); !st) return st;
  if (p.handler().failure()) return *p.handler().failure();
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
