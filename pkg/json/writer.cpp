#include "pkg/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "pkg/json/internal.h"

namespace fv::json {

using internal::DecodeRune;
using internal::twoByteRun8;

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

// plainRun gives the first offset from i on of a byte that a string cannot write as it is
// without a look: a control byte, '"', '\\', '<', '>', '&' or any non-ASCII byte.
static inline size_t plainRun(std::string_view s, size_t i) {
  using namespace internal;
  const char* p = s.data();
  const size_t n = s.size();
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      const uint64_t w = load8(p + i);
      const uint64_t mark = (w & kHigh8) | markBelow8(w, 0x20) | markByte8(w, '"') | markByte8(w, '\\') |
                            markByte8(w, '<') | markByte8(w, '>') | markByte8(w, '&');
      if (mark != 0) return i + firstMarked(mark);
      i += 8;
    }
  }
  for (; i < n; ++i) {
    auto c = static_cast<uint8_t>(p[i]);
    if (c >= 0x80 || c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
  }
  return i;
}

void WriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Most strings need no escape: room for the whole of it, once.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  // Bytes that go out as they are are copied in runs, not one by one.
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while ((i = plainRun(s, i)) < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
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
    // The sequences that follow are taken here, up to the next ASCII byte.
    do {
      if (i + 8 <= s.size() && twoByteRun8(s.data() + i)) {
        i += 8;
        continue;
      }
      if (size_t plain = plainSequence(s, i)) {
        i += plain;
        continue;
      }
      uint32_t rune;
      size_t n = DecodeRune(s, i, rune);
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
    } while (i < s.size() && static_cast<uint8_t>(s[i]) >= 0x80);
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

}  // namespace fv::json
