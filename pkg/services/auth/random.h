#pragma once

// Randomness for codes, tokens and UUIDs, always from the operating system's secure source
// (OpenSSL's RAND_bytes), never from a seeded general-purpose generator.

#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/result/result.h"

namespace fv::services {

// RandomBytes fills buf with n secure random bytes, or fails when the source does.
Status RandomBytes(void* buf, size_t n);

// RandomBelow gives a uniform integer in [0, n) (n > 0), without modulo bias.
Result<uint32_t> RandomBelow(uint32_t n);

// NewUUID gives a random version-4 UUID in its 36-character lower-case form.
Result<std::string> NewUUID();

}  // namespace fv::services
