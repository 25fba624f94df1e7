// Log lines: whatever bytes a client sends in a path, the escaped text holds no control
// character and is valid UTF-8, text without control characters passes unchanged, and the
// request line is one line whose address column is 60 characters wide, or as wide as the
// escaped address where escapes widen it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/config/log.h"
#include "pkg/monitor/monitor.h"

namespace {

// validVisibleUTF8 is true for valid UTF-8 without C0, DEL or C1 controls.
bool validVisibleUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return false;
      ++i;
      continue;
    }
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (n == 0 || c > 0xf4 || i + n > s.size()) return false;
    uint32_t cp = c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3f);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) return false;
    if ((cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0x80 && cp <= 0x9f)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string escaped = fv::config::EscapeLogText(text);
  if (!validVisibleUTF8(escaped)) __builtin_trap();
  if (validVisibleUTF8(text) && escaped != text) __builtin_trap();

  const std::string line = fv::monitor::formatLine("GET", 200, text, "", 1.0);
  if (line.find('\n') != line.size() - 1 || line.find('\r') != 4) __builtin_trap();
  size_t escapes = 0;
  for (char c : line) escapes += c == '\x1b';
  if (escapes != 5) __builtin_trap();
  const std::string bar = " │ ";
  const size_t from = line.find(bar) + bar.size();
  const size_t to = line.rfind(bar);  // the path may hold the bar itself
  if (to < from) __builtin_trap();
  // The address is cut at 57 bytes past 60, then escaped, so escapes may widen it past the
  // column; it is padded to 60 characters and never cut after escaping.
  const std::string cut = text.size() > 60 ? std::string(text.substr(0, 57)) + "..." : std::string(text);
  const size_t width = fv::config::CountCodePoints(fv::config::EscapeLogText(cut));
  const size_t column = fv::config::CountCodePoints(std::string_view(line).substr(from, to - from));
  if (column != (width > 60 ? width : 60)) __builtin_trap();
  return 0;
}
