#pragma once

// Record <-> document mapping over the field tables (included at the end of mongo.h).
// Both directions walk T::Fields(): the BSON key, kNotStored, kBsonOmitEmpty.

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/mongo/mongo.h"
#include "pkg/result/result.h"

namespace fv::mongo {
namespace detail {

// BsonTypeName names the C++ side of a field in decoding errors.
template <class T>
std::string BsonTargetName() {
  using U = std::remove_cvref_t<T>;
  // An optional is named after what it holds and a vector adds "[]" in front, so
  // optional<vector<ObjectID>> gives "[]ObjectID".
  if constexpr (std::is_same_v<U, json::ObjectID>)
    return "ObjectID";
  else if constexpr (std::is_same_v<U, json::Value>)
    return "interface {}";
  else if constexpr (std::is_same_v<U, json::Duration>)
    return "time.Duration";
  else if constexpr (json::is_optional<U>::value)
    return BsonTargetName<typename U::value_type>();
  else if constexpr (json::is_vector<U>::value)
    return "[]" + BsonTargetName<typename U::value_type>();
  else
    return json::GoTypeName<U>();
}

Error DecodeError(const std::string& path, const Elem& e, const std::string& target);
// TimeFromDateMillis reads a stored date; the zero time's date reads back as the zero time.
json::Time TimeFromDateMillis(int64_t ms);
std::string JoinPath(const std::string& path, std::string_view key);

// AppendRecord and AppendValue call each other, so this one has to be declared before the first
// body that uses it.
template <class T>
void AppendValue(Doc& d, std::string_view key, const T& v);

// The comma fold runs one small lambda per table entry, left to right, so the document's keys come
// out in table order.
template <class T>
void AppendRecord(Doc& d, const T& rec) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              // This return leaves only the lambda of the current field; the fold goes on with the
              // next one.
              if (f.flags & json::kNotStored) return;
              const auto& m = rec.*(f.member);
              // An omitted field leaves no key at all, whereas an unset optional without the flag
              // is written as null.
              if ((f.flags & json::kBsonOmitEmpty) && json::IsEmpty(m)) return;
              AppendValue(d, f.BsonKey(), m);
            }(),
            ...);
      },
      T::Fields());
}

// The first matching branch wins, so order matters: bool is an integral type too and must be
// tested before the integers, or it would be stored as a number.
template <class T>
void AppendValue(Doc& d, std::string_view key, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    d.Append(key, v);
  } else if constexpr (std::is_floating_point_v<U>) {
    d.Append(key, static_cast<double>(v));
  } else if constexpr (std::is_integral_v<U>) {
    // Integers of every width are stored as 64-bit; ReadValue checks the range again when the
    // field is narrower.
    d.Append(key, static_cast<int64_t>(v));
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    d.Append(key, std::string_view(v));
  } else if constexpr (std::is_same_v<U, json::ObjectID> || std::is_same_v<U, json::Time> ||
                       std::is_same_v<U, json::Value> || std::is_same_v<U, Doc> || std::is_same_v<U, Array>) {
    d.Append(key, v);
  } else if constexpr (std::is_same_v<U, json::Duration>) {
    // Stores the bare tick count; ReadValue builds the Duration from the same number, so changing
    // the tick unit would change the meaning of stored data.
    d.Append(key, static_cast<int64_t>(v.count()));
  } else if constexpr (json::is_optional<U>::value) {
    if (!v) {
      d.AppendNull(key);
    } else {
      AppendValue(d, key, *v);
    }
  } else if constexpr (json::is_vector<U>::value) {
    Array arr;
    for (const auto& e : v) {
      // PushWith supplies the target and the key, so elements take the same path as fields and may
      // themselves be vectors or records.
      arr.PushWith([&](Doc& target, std::string_view k) { AppendValue(target, k, e); });
    }
    d.Append(key, arr);
  } else if constexpr (json::is_map<U>::value) {
    Doc sub;
    for (const auto& [k, e] : v) AppendValue(sub, k, e);
    d.Append(key, sub);
  } else if constexpr (json::Record<U>) {
    Doc sub;
    AppendRecord(sub, v);
    d.Append(key, sub);
  } else {
    // The condition depends on U, so it fails only when this branch is instantiated for an
    // unsupported type, not whenever the template is parsed.
    static_assert(sizeof(U) == 0, "type has no BSON form");
  }
}

template <class T>
Status ReadValue(const Elem& e, T& out, const std::string& path);

// Stores one element in the field whose BSON key equals the element's key. A key that no field
// claims leaves st at its default, success, so unknown keys in a document are ignored.
template <class T>
Status ReadRecordElem(const Elem& e, T& rec, const std::string& path) {
  bool matched = false;
  Status st;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              // The fold cannot break off early, so matched turns the remaining entries into
              // no-ops. A kNotStored field is not filled even when the document has its key.
              if (matched || (f.flags & json::kNotStored) || f.BsonKey() != e.Key()) return;
              matched = true;
              st = ReadValue(e, rec.*(f.member), JoinPath(path, e.Key()));
            }(),
            ...);
      },
      T::Fields());
  return st;
}

template <class T>
Status ReadValue(const Elem& e, T& out, const std::string& path) {
  using U = std::remove_cvref_t<T>;
  const BType t = e.Type();
  if constexpr (std::is_same_v<U, json::Value>) {
    out = e.ToValue();
    return {};
  } else if constexpr (json::is_optional<U>::value) {
    if (t == BType::kNull) {
      out.reset();
      return {};
    }
    // Decoding into a temporary keeps the old content of out when the conversion fails.
    typename U::value_type v{};
    auto st = ReadValue(e, v, path);
    if (!st) return st;
    out = std::move(v);
    return {};
  } else {
    if (t == BType::kNull) {  // null reads as the empty value
      out = U{};
      return {};
    }
    if constexpr (std::is_same_v<U, bool>) {
      if (t != BType::kBool) return DecodeError(path, e, BsonTargetName<U>());
      out = e.AsBool();
    } else if constexpr (std::is_floating_point_v<U>) {
      // Whole numbers are accepted for floating-point fields, since a number such as 5 may have
      // been stored as an integer.
      if (t == BType::kDouble)
        out = static_cast<U>(e.AsDouble());
      else if (t == BType::kInt32 || t == BType::kInt64)
        out = static_cast<U>(e.AsInt64());
      else
        return DecodeError(path, e, BsonTargetName<U>());
    } else if constexpr (std::is_integral_v<U>) {
      int64_t v = 0;
      if (t == BType::kInt32 || t == BType::kInt64) {
        v = e.AsInt64();
      } else if (t == BType::kDouble) {
        // 3.0 is read as 3, while 3.5 fails because casting there and back gives 3.0. The range
        // test must come before the cast, which is undefined for values that do not fit; written
        // as a negation, it also turns NaN away. The upper bound is exclusive because 2^63 itself
        // is one past the largest int64_t.
        const double d = e.AsDouble();
        // only a double holding a whole number in range counts as an integer
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) ||
            d != static_cast<double>(static_cast<int64_t>(d)))
          return DecodeError(path, e, BsonTargetName<U>());
        v = static_cast<int64_t>(d);
      } else {
        return DecodeError(path, e, BsonTargetName<U>());
      }
      // Without this test the cast below would wrap: for a uint8_t field 255 passes, but 256 is an
      // error instead of becoming 0.
      if constexpr (sizeof(U) < sizeof(int64_t)) {
        if (v < static_cast<int64_t>(std::numeric_limits<U>::min()) ||
            v > static_cast<int64_t>(std::numeric_limits<U>::max()))
          return DecodeError(path, e, BsonTargetName<U>());
      }
      out = static_cast<U>(v);
    } else if constexpr (std::is_same_v<U, std::string>) {
      // A string field may also take an ObjectID, which arrives as its hex text.
      if (t == BType::kString)
        out = std::string(e.AsString());
      else if (t == BType::kObjectID)
        out = e.AsObjectID().Hex();
      else
        return DecodeError(path, e, BsonTargetName<U>());
    } else if constexpr (std::is_same_v<U, json::ObjectID>) {
      if (t != BType::kObjectID) return DecodeError(path, e, BsonTargetName<U>());
      out = e.AsObjectID();
    } else if constexpr (std::is_same_v<U, json::Time>) {
      if (t != BType::kDate) return DecodeError(path, e, BsonTargetName<U>());
      out = TimeFromDateMillis(e.AsDateMillis());
    } else if constexpr (std::is_same_v<U, json::Duration>) {
      if (t != BType::kInt32 && t != BType::kInt64) return DecodeError(path, e, BsonTargetName<U>());
      out = json::Duration(e.AsInt64());
    } else if constexpr (json::is_vector<U>::value) {
      if (t != BType::kArray) return DecodeError(path, e, BsonTargetName<U>());
      // The old elements go before the first new one is read, so after a failure out holds just
      // the items converted until then.
      out.clear();
      return e.ForEachChild([&](const Elem& item) -> Status {
        typename U::value_type v{};
        auto st = ReadValue(item, v, JoinPath(path, item.Key()));
        if (!st) return st;
        out.push_back(std::move(v));
        return {};
      });
    } else if constexpr (json::is_map<U>::value) {
      if (t != BType::kDocument) return DecodeError(path, e, BsonTargetName<U>());
      out.clear();
      return e.ForEachChild([&](const Elem& item) -> Status {
        typename U::mapped_type v{};
        auto st = ReadValue(item, v, JoinPath(path, item.Key()));
        if (!st) return st;
        out[std::string(item.Key())] = std::move(v);
        return {};
      });
    } else if constexpr (json::Record<U>) {
      if (t != BType::kDocument) return DecodeError(path, e, BsonTargetName<U>());
      // Resetting first gives fields missing from the stored document their defaults instead of
      // leftovers. The path is passed on unchanged because ReadRecordElem appends each key itself.
      out = U{};
      return e.ForEachChild([&](const Elem& item) { return ReadRecordElem(item, out, path); });
    } else {
      static_assert(sizeof(U) == 0, "type cannot be read from BSON");
    }
    return {};
  }
}

}  // namespace detail

template <class T>
Doc ToDoc(const T& rec) {
  static_assert(json::Record<T>, "ToDoc needs a record with a field table");
  Doc d;
  detail::AppendRecord(d, rec);
  return d;
}

// Unlike a nested record, rec is not reset: fields whose key is absent from doc keep the value the
// caller gave them. After an error rec may be partly filled.
template <class T>
Status FromDoc(const Doc& doc, T& rec) {
  static_assert(json::Record<T>, "FromDoc needs a record with a field table");
  return doc.ForEach([&](const Elem& e) { return detail::ReadRecordElem(e, rec, std::string()); });
}

}  // namespace fv::mongo
