#pragma once

// MongoDB object identifiers as the JSON writer and reader and the BSON layer see them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fv::json {

// ObjectID is a MongoDB object identifier: 12 bytes, written as 24 lower-case hex digits.
struct ObjectID {
  std::array<uint8_t, 12> bytes{};

  bool IsZero() const;
  std::string Hex() const;
  // FromHex reads exactly 24 hex digits (either case); anything else gives nullopt.
  static std::optional<ObjectID> FromHex(std::string_view hex);
  bool operator==(const ObjectID&) const = default;
};

}  // namespace fv::json
