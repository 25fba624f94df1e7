#pragma once

// The pieces of a compact HMAC-signed JWT that the session tokens are made of and checked
// with: unpadded base64url and the HS256, HS384 and HS512 MACs.

#include <optional>
#include <string>
#include <string_view>

namespace fv::jwt {

// Hash is the hash of an HMAC token algorithm.
enum class Hash { kSHA256, kSHA384, kSHA512 };

// HashFor gives the hash of an "alg" header value: exactly "HS256", "HS384" or "HS512";
// nullopt for anything else.
std::optional<Hash> HashFor(std::string_view alg);

// Base64URLEncode writes in as base64url without padding.
std::string Base64URLEncode(std::string_view in);

// Base64URLDecode reads unpadded base64url; nullopt for padding, any byte outside the
// alphabet, or a length no encoding has.
std::optional<std::string> Base64URLDecode(std::string_view in);

// HMAC gives the raw MAC of data keyed with key (which may be empty); nullopt when the
// crypto library fails or the key is longer than it takes (2^31 - 1 bytes).
std::optional<std::string> HMAC(Hash hash, std::string_view key, std::string_view data);

// SameMAC tells whether two MACs are equal, comparing the bytes in constant time (their
// lengths are public).
bool SameMAC(std::string_view a, std::string_view b);

}  // namespace fv::jwt
