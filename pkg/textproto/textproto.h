#pragma once

// The texts of the HTTP protocol that the server, the client and the services share: the
// bytes of a token, header names compared without regard to case, and reason phrases. No I/O
// and no C library.

#include <string_view>

namespace fv::textproto {

// IsTokenByte tells whether c may stand in a token (a header name, a cookie name): a letter,
// a digit or one of !#$%&'*+-.^_`|~.
bool IsTokenByte(unsigned char c);

// EqualFold compares two texts ignoring the case of ASCII letters only.
bool EqualFold(std::string_view a, std::string_view b);

// StatusText gives the reason phrase of a status code ("Not Found"), "" when unknown.
std::string_view StatusText(int status);

}  // namespace fv::textproto
