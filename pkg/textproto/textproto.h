#pragma once

// The texts of the HTTP protocol that the server, the client and the services share: the
// bytes of a token, header names compared without regard to case, and reason phrases. No I/O
// and no C library.

#include <ctime>
#include <string>
#include <string_view>

namespace fv::textproto {

// IsTokenByte tells whether c may stand in a token (a header name, a cookie name): a letter,
// a digit or one of !#$%&'*+-.^_`|~. Inline: the server asks it for every byte of a field name.
inline bool IsTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// EqualFold compares two texts ignoring the case of ASCII letters only; every other byte, NUL
// included, must be equal.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// HTTPDate writes t in the date form of HTTP headers and cookies, always in GMT:
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HTTPDate(std::time_t t);

// StatusText gives the reason phrase of a status code ("Not Found"), "" when unknown.
std::string_view StatusText(int status);

}  // namespace fv::textproto
