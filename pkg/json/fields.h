#pragma once

// Field tables: records declare their fields once, in a table (static Fields()) that the
// writer, the reader and the BSON layer all walk.
//
//   struct Genre {
//     int64_t ID = 0;
//     std::string Name;
//     static constexpr std::string_view kName = "Genre";   // optional, used in error texts
//     static constexpr auto Fields() {
//       return std::tuple{json::F("id", &Genre::ID), json::F("name", &Genre::Name)};
//     }
//   };
//
// Types a field may have: bool, int64_t, int, double, std::string, json::Value (any JSON
// value), json::Time, json::Duration, json::ObjectID, another record, std::optional<T>
// (absent is written as null), json::List<T> (a list that was never filled is null, an
// empty one []), std::vector<T> (always an array), std::map<std::string, T> (keys sorted).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/json/objectid.h"
#include "pkg/json/time.h"
#include "pkg/json/value.h"

namespace fv::json {

enum FieldFlags : unsigned {
  kNone = 0,
  kOmitEmpty = 1,      // JSON: left out when empty
  kSkip = 2,           // JSON: never written, never read (the "-" key)
  kBsonOmitEmpty = 4,  // stored documents: left out when empty
  kNotStored = 8,      // stored documents: never written, never read
};

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  unsigned flags = kNone;
  std::string_view bson;  // the document key; empty means the JSON key

  std::string_view BsonKey() const { return bson.empty() ? key : bson; }
};

// F declares one field: F("poster_path", &Movie::PosterPath), F("runtime", &Movie::Runtime,
// kOmitEmpty), F("id", &User::ID, kBsonOmitEmpty, "_id").
template <class C, class M>
constexpr Field<C, M> F(std::string_view key, M C::*member, unsigned flags = kNone, std::string_view bson = {}) {
  return Field<C, M>{key, member, flags, bson};
}

template <class T>
concept Record = requires {
  T::Fields();
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class T>
struct is_map<std::map<std::string, T>> : std::true_type {};

template <class T>
constexpr std::string_view RecordName() {
  if constexpr (requires { T::kName; }) {
    return T::kName;
  } else {
    return "record";
  }
}


template <class T>
bool IsEmpty(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<U>) {
    return v == 0;
  } else if constexpr (std::is_same_v<U, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<U, Value>) {
    return v.IsUndefined();
  } else if constexpr (is_optional<U>::value) {
    if (!v) return true;
    if constexpr (is_vector<typename U::value_type>::value) return v->empty();
    return false;
  } else if constexpr (is_vector<U>::value || is_map<U>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<U, Duration>) {
    return v.count() == 0;
  } else if constexpr (std::is_same_v<U, ObjectID>) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<U, Time>) {
    return v.IsZero();
  } else {
    return false;  // records are never empty, as in the reference writer
  }
}

}  // namespace fv::json
