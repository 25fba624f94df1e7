#pragma once

// The JSON writer, exact to the output rules clients rely on: records in field order,
// map keys sorted by byte, HTML-safe texts, shortest round-trip floats, RFC 3339 times.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "pkg/json/fields.h"

namespace fv::json {

// Low-level pieces of the writer, exact to the output rules.
void WriteString(std::string& out, std::string_view s);  // quotes, HTML-safe escapes, U+FFFD
void WriteDouble(std::string& out, double v);            // shortest round-trip form
void WriteInt(std::string& out, int64_t v);
void WriteTime(std::string& out, const Time& t);  // quoted RFC 3339; see EncodeChecked

namespace detail {
// encodeFailures counts, per thread, the values met that have no JSON form (a time outside
// the years 1 to 9999); EncodeChecked tells them apart from written output.
inline thread_local unsigned encodeFailures = 0;
}  // namespace detail

template <class T>
void Encode(std::string& out, const T& v);

namespace detail {

template <class T>
struct RecordFields {
  static constexpr auto kFields = T::Fields();
  static constexpr size_t kSize = std::tuple_size_v<decltype(kFields)>;
};

// plainKey tells whether a key is written as it is, between quotes, with no escape.
constexpr bool plainKey(std::string_view key) {
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || u < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

template <class T, size_t I>
void encodeField(std::string& out, const T& rec, bool& first) {
  constexpr const auto& f = std::get<I>(RecordFields<T>::kFields);
  if constexpr ((f.flags & kSkip) == 0) {
    const auto& m = rec.*(f.member);
    // JSON omit-when-empty; a Time is a struct there and never left out.
    if constexpr ((f.flags & kOmitEmpty) != 0 && !std::is_same_v<std::remove_cvref_t<decltype(m)>, Time>) {
      if (IsEmpty(m)) return;
    }
    if (!first) out.push_back(',');
    first = false;
    // A field key is known when compiling; most need no escape.
    if constexpr (plainKey(f.key)) {
      out.push_back('"');
      out.append(f.key);
      out.append("\":", 2);
    } else {
      WriteString(out, f.key);
      out.push_back(':');
    }
    Encode(out, m);
  }
}

}  // namespace detail

template <class T>
void EncodeRecord(std::string& out, const T& rec) {
  out.push_back('{');
  bool first = true;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (detail::encodeField<T, I>(out, rec, first), ...);
  }(std::make_index_sequence<detail::RecordFields<T>::kSize>{});
  out.push_back('}');
}

template <class T>
void Encode(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<U>) {
    WriteDouble(out, v);
  } else if constexpr (std::is_integral_v<U>) {
    WriteInt(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    WriteString(out, v);
  } else if constexpr (std::is_same_v<U, const char*>) {
    WriteString(out, v);
  } else if constexpr (std::is_same_v<U, Value>) {
    v.Encode(out);
  } else if constexpr (std::is_same_v<U, Time>) {
    WriteTime(out, v);
  } else if constexpr (std::is_same_v<U, Duration>) {
    WriteInt(out, v.count());
  } else if constexpr (std::is_same_v<U, ObjectID>) {
    WriteString(out, v.Hex());
  } else if constexpr (is_optional<U>::value) {
    if (!v) {
      out += "null";
    } else {
      Encode(out, *v);
    }
  } else if constexpr (is_vector<U>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      Encode(out, e);
    }
    out.push_back(']');
  } else if constexpr (is_map<U>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      WriteString(out, k);
      out.push_back(':');
      Encode(out, e);
    }
    out.push_back('}');
  } else if constexpr (Record<U>) {
    EncodeRecord(out, v);
  } else {
    static_assert(sizeof(U) == 0, "type has no JSON form");
  }
}

// EncodeChecked appends v's JSON to out and tells whether every value had a JSON form; when
// not, what it appended is not to be used.
template <class T>
[[nodiscard]] bool EncodeChecked(std::string& out, const T& v) {
  const unsigned before = detail::encodeFailures;
  Encode(out, v);
  return detail::encodeFailures == before;
}

// Marshal gives the compact JSON text of v (no trailing line break).
template <class T>
std::string Marshal(const T& v) {
  std::string out;
  out.reserve(256);  // most answers are longer; this spares the first few regrowths
  Encode(out, v);
  return out;
}

template <class T>
Value Value::From(const T& v) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Value>) {
    return v;
  } else {
    return Value(Raw{Marshal(v)});
  }
}

}  // namespace fv::json
