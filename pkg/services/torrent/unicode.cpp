// Case mapping and folding through utf8proc, one code point at a time.

#include "pkg/services/torrent/unicode.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace fv::services {

namespace {

constexpr int32_t kReplacement = 0xFFFD;

// nextRune decodes the code point at s[i] and advances i; a byte that starts no valid
// UTF-8 sequence counts as one U+FFFD.
int32_t nextRune(std::string_view s, size_t& i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    ++i;
    return kReplacement;
  }
  i += static_cast<size_t>(n);
  return cp;
}

void appendRune(std::string& out, int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// mapRunes applies a per-character case mapping (simple mapping: one code point to one).
template <class F>
std::string mapRunes(std::string_view s, F map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(map(c)));
      ++i;
      continue;
    }
    appendRune(out, map(nextRune(s, i)));
  }
  return out;
}

// fullFold writes the full case folding of c; the count of code points it took.
utf8proc_ssize_t fullFold(int32_t c, std::array<utf8proc_int32_t, 8>& buf) {
  int boundclass = 0;
  return utf8proc_decompose_char(c, buf.data(), static_cast<utf8proc_ssize_t>(buf.size()), UTF8PROC_CASEFOLD,
                                 &boundclass);
}

// simpleFold gives the representative of c's class under simple case folding: two code
// points compare equal ignoring case when their representatives are equal. Full folding is
// used where it maps to one code point; where it expands (ß to "ss"), simple folding maps
// only an upper-case form onto its lower case of the same expansion (ẞ to ß), and leaves
// the rest alone (İ stays İ, so it does not equal "i").
int32_t simpleFold(int32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  std::array<utf8proc_int32_t, 8> folded{};
  auto n = fullFold(c, folded);
  if (n == 1) return folded[0];
  if (n <= 0) return c;
  int32_t lower = utf8proc_tolower(c);
  if (lower == c) return c;
  std::array<utf8proc_int32_t, 8> lowerFolded{};
  auto m = fullFold(lower, lowerFolded);
  if (m == n && std::equal(folded.begin(), folded.begin() + n, lowerFolded.begin())) return lower;
  return c;
}

}  // namespace

std::string UpperCase(std::string_view s) {
  return mapRunes(s, [](int32_t c) {
    // ß has no one-character upper case; utf8proc answers ẞ by inverting ẞ's lower case.
    if (c == 0xDF) return c;
    return static_cast<int32_t>(utf8proc_toupper(c));
  });
}

std::string LowerCase(std::string_view s) {
  return mapRunes(s, [](int32_t c) { return static_cast<int32_t>(utf8proc_tolower(c)); });
}

// EqualFold compares two texts ignoring case, character by character (no expansion: "ß" is
// not "SS").
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (simpleFold(ca) != simpleFold(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    int32_t ra = nextRune(a, i);
    int32_t rb = nextRune(b, j);
    if (ra != rb && simpleFold(ra) != simpleFold(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace fv::services
