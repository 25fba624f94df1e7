#pragma once

// bcrypt password hashes through libxcrypt. The C interface ends a text at a NUL byte, so a
// password holding one is refused rather than hashed or compared cut short.

#include <string>
#include <string_view>

#include "pkg/result/result.h"

namespace fv::services {

inline constexpr int kBcryptCost = 10;

// HashPassword gives a "$2b$" bcrypt hash at the given cost. Fails with "bcrypt: password
// length exceeds 72 bytes", "bcrypt: password contains a NUL byte", or the hasher's error.
Result<std::string> HashPassword(std::string_view password, int cost = kBcryptCost);

// CheckPassword tells whether password matches a stored bcrypt hash of the "$2a$", "$2b$" or
// "$2y$" form; anything else stored (empty, another scheme) and a password holding a NUL
// byte never match.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace fv::services
