#include "pkg/config/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "pkg/utf8/utf8.h"

namespace fv::config {

namespace {

void appendHexByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0f]);
}

// utf8Length gives the length of the valid UTF-8 sequence that starts at s[0], or 0 when it
// is invalid (overlong forms, surrogates and values past U+10FFFF, as a terminal refuses them).
size_t utf8Length(std::string_view s) {
  uint32_t rune = 0;
  return utf8::DecodeRune(s, 0, rune);
}

// writeLine writes text, escaped, between prefix and a line break in one write, so lines of
// concurrent requests stay whole.
void writeLine(std::FILE* f, std::string_view prefix, std::string_view text) {
  std::string out(prefix);
  out += EscapeLogText(text);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), f);
  std::fflush(f);
}

}  // namespace

std::string EscapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (c < 0x80) {
      appendHexByte(out, c);
      ++i;
    } else if (size_t n = utf8Length(text.substr(i)); n == 0) {
      appendHexByte(out, c);
      ++i;
    } else if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // a C1 control: U+009B alone is a control sequence introducer to many terminals
      appendHexByte(out, c);
      appendHexByte(out, static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

size_t CountCodePoints(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  }
  return n;
}

void Log(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  // like Go's log: a final line break ends the line instead of adding an empty one
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  writeLine(stderr, std::string_view(prefix, n), line);
}

void LogPrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int len = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string buf(len > 0 ? static_cast<size_t>(len) : 0, '\0');
  if (len > 0) std::vsnprintf(buf.data(), buf.size() + 1, fmt, ap);
  va_end(ap);
  Log(buf);
}

void Println(std::string_view line) { writeLine(stdout, "", line); }

}  // namespace fv::config
