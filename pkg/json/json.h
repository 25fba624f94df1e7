#pragma once

// JSON for the whole server: a writer with the exact output rules clients rely on, and a
// lenient reader for outside answers and request bodies. Records declare their fields once,
// in a table (static Fields()) that the writer, the reader and the BSON layer all walk.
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

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/result/result.h"

namespace fv::json {

// ---------------------------------------------------------------------------------------
// Value types

// List: a list that distinguishes "never filled" (nullopt, written as null) from empty ([]).
template <class T>
using List = std::optional<std::vector<T>>;

// ObjectID is a MongoDB object identifier: 12 bytes, written as 24 lower-case hex digits.
struct ObjectID {
  std::array<uint8_t, 12> bytes{};

  bool IsZero() const;
  std::string Hex() const;
  // FromHex reads exactly 24 hex digits (either case); anything else gives nullopt.
  static std::optional<ObjectID> FromHex(std::string_view hex);
  bool operator==(const ObjectID&) const = default;
};

// Time is a point in time with nanosecond precision, held as seconds and nanoseconds since
// 1970 so that every stored date of the years 1 to 9999 keeps its value. The default value is
// the zero time (written as "0001-01-01T00:00:00Z"), which omit-when-empty leaves out of
// stored documents.
class Time {
 public:
  using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

  Time() = default;
  explicit Time(TimePoint tp);
  static Time Now();
  static Time FromUnixMillis(int64_t ms);
  // FromUnix takes seconds and nanoseconds since 1970; the nanoseconds may lie outside a second.
  static Time FromUnix(int64_t sec, int64_t nsec);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t UnixMillis() const;
  int64_t Unix() const { return sec_; }
  int64_t Nanosecond() const { return nsec_; }
  Time Add(std::chrono::nanoseconds d) const;
  // TruncateMillis drops what a MongoDB date cannot hold.
  Time TruncateMillis() const;
  // HasText tells whether the time lies in the years 1 to 9999, the ones RFC 3339 can write.
  bool HasText() const { return sec_ >= kZeroUnix && sec_ < kYear10000Unix; }
  // RFC3339 gives the text the writer uses, without quotes (for a time without one, see
  // HasText, the year is written with as many digits as it needs).
  std::string RFC3339() const;

  bool operator==(const Time& o) const = default;
  bool operator<(const Time& o) const { return sec_ != o.sec_ ? sec_ < o.sec_ : nsec_ < o.nsec_; }

 private:
  static constexpr int64_t kZeroUnix = -62135596800;     // 0001-01-01T00:00:00Z
  static constexpr int64_t kYear10000Unix = 253402300800;  // 10000-01-01T00:00:00Z

  int64_t sec_ = kZeroUnix;
  int64_t nsec_ = 0;  // 0 to 999,999,999
};

// Duration is a span of time, written as an integer count of nanoseconds.
using Duration = std::chrono::nanoseconds;

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;

// Value holds any JSON value. A default Value holds nothing at all (omit-when-empty leaves
// it out; written alone it is null). Objects keep their keys sorted by byte.
class Value {
 public:
  struct Undefined {};
  struct Raw {
    std::string text;  // already encoded JSON
  };

  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // A value nested thousands of levels deep is taken apart level by level, not by recursion.
  ~Value();
  Value(std::nullptr_t) : v_(nullptr) {}                           // NOLINT
  Value(bool b) : v_(b) {}                                         // NOLINT
  Value(int v) : v_(int64_t{v}) {}                                 // NOLINT
  Value(int64_t v) : v_(v) {}                                      // NOLINT
  Value(double v) : v_(v) {}                                       // NOLINT
  Value(const char* s) : v_(std::string(s)) {}                     // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                       // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}                // NOLINT
  Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}    // NOLINT
  Value(Object o) : v_(std::make_shared<Object>(std::move(o))) {}  // NOLINT
  Value(Time t) : v_(t) {}                                         // NOLINT
  Value(Duration d) : v_(d) {}                                     // NOLINT
  Value(Raw r) : v_(std::move(r)) {}                               // NOLINT

  // From encodes any encodable value (a record, a list, ...) and keeps the text.
  template <class T>
  static Value From(const T& v);

  bool IsUndefined() const { return v_.index() == 0; }
  bool IsNull() const { return v_.index() == 1; }
  bool IsBool() const { return v_.index() == 2; }
  bool IsInt() const { return v_.index() == 3; }
  bool IsDouble() const { return v_.index() == 4; }
  bool IsNumber() const { return IsInt() || IsDouble(); }
  bool IsString() const { return v_.index() == 5; }
  bool IsArray() const { return v_.index() == 6; }
  bool IsObject() const { return v_.index() == 7; }

  bool AsBool() const { return std::get<2>(v_); }
  int64_t AsInt() const { return std::get<3>(v_); }
  // AsDouble gives the number of an int or a double value.
  double AsDouble() const { return IsInt() ? static_cast<double>(AsInt()) : std::get<4>(v_); }
  const std::string& AsString() const { return std::get<5>(v_); }
  const Array& AsArray() const { return *std::get<6>(v_); }
  const Object& AsObject() const { return *std::get<7>(v_); }

  // Encode appends this value's JSON to out.
  void Encode(std::string& out) const;

 private:
  // release moves the nested containers this value alone holds into pending.
  void release(std::vector<Value>& pending);

  std::variant<Undefined, std::nullptr_t, bool, int64_t, double, std::string, std::shared_ptr<Array>,
               std::shared_ptr<Object>, Time, Duration, Raw>
      v_;
};

// ---------------------------------------------------------------------------------------
// Field tables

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

// ---------------------------------------------------------------------------------------
// Writer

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

template <class T>
void Encode(std::string& out, const T& v);

template <class T>
void EncodeRecord(std::string& out, const T& rec) {
  static constexpr auto kFields = T::Fields();
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (f.flags & kSkip) return;
              const auto& m = rec.*(f.member);
              // JSON omit-when-empty; a Time is a struct there and never left out.
              if (f.flags & kOmitEmpty) {
                using M = std::remove_cvref_t<decltype(m)>;
                if constexpr (!std::is_same_v<M, Time>) {
                  if (IsEmpty(m)) return;
                }
              }
              if (!first) out.push_back(',');
              first = false;
              WriteString(out, f.key);
              out.push_back(':');
              Encode(out, m);
            }(),
            ...);
      },
      kFields);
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

// ---------------------------------------------------------------------------------------
// Reader

// Node is a parsed JSON value with object members in document order (the reader needs the
// order: of two keys that match one field, the later one wins).
struct NodeMember;

struct Node {
  enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };

  Node() = default;
  Node(const Node&) = default;
  Node(Node&&) noexcept = default;
  Node& operator=(const Node&) = default;
  Node& operator=(Node&&) noexcept = default;
  // Deeply nested documents are taken apart level by level, not by recursion.
  ~Node();

  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;  // text, or the number as written for numbers
  std::vector<Node> items;
  std::vector<NodeMember> members;
};

struct NodeMember {
  std::string first;  // the key
  Node second;        // the value
};

// Parse reads one whole document (only blanks may follow). Errors are worded like the
// reference decoder's ("unexpected end of JSON input", "invalid character 'x' after object
// key", ...). Nesting may go 10,000 levels deep; an unpaired surrogate escape reads as U+FFFD.
Result<Node> Parse(std::string_view text);
// ParseFirst reads the first JSON value of text and ignores anything after it, as a stream
// decoder does (a cut value fails with "unexpected EOF", an empty text with "EOF").
Result<Node> ParseFirst(std::string_view text);

// EqualFoldKey compares a document key with a field key, ignoring letter case.
bool EqualFoldKey(std::string_view a, std::string_view b);
// NodeToValue turns a parsed node into a Value (numbers become doubles, objects sorted).
Value NodeToValue(const Node& n);
// DecodeContext names where a value sits, for error texts ("Movie.genres.id"). The path is
// a chain through the enclosing contexts and is spelled out only for an error.
struct DecodeContext {
  std::string_view structName;            // the innermost record, empty at the top level
  const DecodeContext* parent = nullptr;  // where the record holding key sits
  std::string_view key;                   // the last key of the path; none at the top

  // Path gives the keys from the top record down, joined by ".".
  std::string Path() const;
};
// TypeError is the failure for a value of the wrong JSON type.
Error TypeError(const Node& n, const DecodeContext& ctx, std::string_view type);
// ParseTimeInto reads an RFC 3339 text.
Status ParseTimeInto(std::string_view text, Time& out);

template <class T>
std::string GoTypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>)
    return "bool";
  else if constexpr (std::is_same_v<U, int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<U, int>)
    return "int";
  else if constexpr (std::is_floating_point_v<U>)
    return "float64";
  else if constexpr (std::is_same_v<U, std::string>)
    return "string";
  else if constexpr (std::is_same_v<U, Time>)
    return "time.Time";
  else if constexpr (is_optional<U>::value)
    return GoTypeName<typename U::value_type>();
  else if constexpr (is_vector<U>::value)
    return "[]" + GoTypeName<typename U::value_type>();
  else if constexpr (is_map<U>::value)
    return "map[string]" + GoTypeName<typename U::mapped_type>();
  else if constexpr (Record<U>)
    return "models." + std::string(RecordName<U>());
  else
    return "interface {}";
}

// The typed reader works straight from the parser's events: each value goes into the field
// it belongs to as soon as it is read, with no document tree in between. A target is a
// pointer to the value being filled and the table of what its type can take (Ops); the
// tables are made here, from the field tables, and the event side lives in json.cpp.
namespace detail {

// Scalar is one value that is not an array or an object.
struct Scalar {
  enum class Kind { Null, Bool, Int, Uint, Double, String };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view text;  // a string's text, or a number as written
};

struct Ops;

// Target is where the value being read goes; without ops the value is skipped.
struct Target {
  void* p = nullptr;
  const Ops* ops = nullptr;
};

enum class Shape { kScalar, kOptional, kRecord, kVector, kMap, kValue };
enum class Took { kOk, kMismatch, kFailed };

struct Ops {
  Shape shape;
  std::string (*typeName)();  // the type as error texts name it
  // kScalar: takes a non-null scalar; kFailed leaves the reason in err.
  Took (*take)(void* p, const Scalar& s, Error& err) = nullptr;
  // kOptional: fills the optional (keeping what it held) and gives its value.
  Target (*engage)(void* p) = nullptr;
  // kRecord: find gives the field a document key matches (-1 for none), starting the search
  // at next and moving next past it; field gives that field's target, key its table key.
  std::string_view recordName;
  int (*find)(std::string_view key, size_t& next) = nullptr;
  Target (*field)(void* p, int index) = nullptr;
  std::string_view (*key)(int index) = nullptr;
  // kVector, kMap, kOptional: clear sets the value back to none (an empty list or map, an
  // absent optional), as a null given to it does.
  void (*clear)(void* p) = nullptr;
  // kVector: append adds an empty element and gives it.
  Target (*append)(void* p) = nullptr;
  // kMap: entry gives a fresh element under key.
  Target (*entry)(void* p, std::string&& key) = nullptr;
  // kValue: set stores a whole value.
  void (*set)(void* p, Value&& v) = nullptr;
};

template <class T>
const Ops* OpsOf();

template <class T>
Target TargetOf(T& v) {
  return Target{&v, OpsOf<T>()};
}

// FieldTable is a record's field table laid out for the reader: the keys in an array and one
// function per field giving its target, so that a key is matched with a loop and its field
// reached with one call.
template <class T>
struct FieldTable {
  static constexpr auto kFields = T::Fields();
  static constexpr size_t kSize = std::tuple_size_v<decltype(kFields)>;

  template <size_t I>
  static Target fieldTarget(void* p) {
    return TargetOf(static_cast<T*>(p)->*(std::get<I>(kFields).member));
  }

  template <size_t... I>
  static constexpr auto makeKeys(std::index_sequence<I...>) {
    return std::array<std::string_view, kSize>{std::get<I>(kFields).key...};
  }
  template <size_t... I>
  static constexpr auto makeSkips(std::index_sequence<I...>) {
    return std::array<bool, kSize>{((std::get<I>(kFields).flags & kSkip) != 0)...};
  }
  using Getter = Target (*)(void*);
  template <size_t... I>
  static constexpr auto makeGetters(std::index_sequence<I...>) {
    return std::array<Getter, kSize>{&fieldTarget<I>...};
  }

  static constexpr bool foldEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
      char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
      if (x != y) return false;
    }
    return true;
  }
  // distinct: no document key can match two fields, so where the search starts cannot
  // change which field it finds.
  static constexpr bool checkDistinct() {
    constexpr auto keys = makeKeys(std::make_index_sequence<kSize>{});
    for (size_t i = 0; i < kSize; ++i) {
      for (size_t j = i + 1; j < kSize; ++j) {
        if (foldEqual(keys[i], keys[j])) return false;
      }
    }
    return true;
  }

  static constexpr auto keys = makeKeys(std::make_index_sequence<kSize>{});
  static constexpr auto skips = makeSkips(std::make_index_sequence<kSize>{});
  static constexpr auto getters = makeGetters(std::make_index_sequence<kSize>{});
  static constexpr bool distinct = checkDistinct();

  // Documents mostly list their keys in the table's order: the search for a key starts
  // after the field the previous key matched.
  static int find(std::string_view key, size_t& next) {
    // A key can fold to a field key of another length only through a non-ASCII letter; most
    // fields are ruled out by their length alone.
    const bool ascii = std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    for (size_t k = 0; k < kSize; ++k) {
      size_t j = distinct ? (next + k) % kSize : k;
      if (skips[j]) continue;
      std::string_view fieldKey = keys[j];
      if (ascii ? key.size() != fieldKey.size() : key.size() < fieldKey.size()) continue;
      // Most documents spell their keys as the table does.
      if (key != fieldKey && !EqualFoldKey(key, fieldKey)) continue;
      next = j + 1;
      return static_cast<int>(j);
    }
    return -1;
  }
  static Target field(void* p, int index) { return getters[static_cast<size_t>(index)](p); }
  static std::string_view key(int index) { return keys[static_cast<size_t>(index)]; }
};

template <class U>
Took takeScalar(void* p, const Scalar& s, Error& err) {
  using K = Scalar::Kind;
  U& out = *static_cast<U*>(p);
  if constexpr (std::is_same_v<U, bool>) {
    if (s.kind != K::Bool) return Took::kMismatch;
    out = s.b;
  } else if constexpr (std::is_floating_point_v<U>) {
    if (s.kind == K::Int)
      out = static_cast<double>(s.i);
    else if (s.kind == K::Uint)
      out = static_cast<double>(s.u);
    else if (s.kind == K::Double)
      out = s.d;
    else
      return Took::kMismatch;
  } else if constexpr (std::is_integral_v<U>) {
    if (s.kind == K::Double && s.text == "-0") {
      out = 0;
      return Took::kOk;
    }
    if (s.kind != K::Int) return Took::kMismatch;
    if constexpr (sizeof(U) < sizeof(int64_t)) {
      if (s.i < std::numeric_limits<U>::min() || s.i > std::numeric_limits<U>::max()) return Took::kMismatch;
    }
    out = static_cast<U>(s.i);
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (s.kind != K::String) return Took::kMismatch;
    out.assign(s.text);
  } else if constexpr (std::is_same_v<U, Time>) {
    if (s.kind != K::String) return Took::kMismatch;
    auto st = ParseTimeInto(s.text, out);
    if (!st) {
      err = st.error();
      return Took::kFailed;
    }
  } else {
    static_assert(sizeof(U) == 0, "type cannot be read from JSON");
  }
  return Took::kOk;
}

template <class U>
struct OpsFor {
  static std::string typeName() {
    if constexpr (is_map<U>::value) {
      return "map";
    } else {
      return GoTypeName<U>();
    }
  }

  static constexpr Ops make() {
    Ops ops{};
    ops.typeName = &typeName;
    if constexpr (std::is_same_v<U, Value>) {
      ops.shape = Shape::kValue;
      ops.set = [](void* p, Value&& v) { *static_cast<U*>(p) = std::move(v); };
    } else if constexpr (is_optional<U>::value) {
      ops.shape = Shape::kOptional;
      ops.clear = [](void* p) { static_cast<U*>(p)->reset(); };
      ops.engage = [](void* p) {
        auto& o = *static_cast<U*>(p);
        if (!o) o.emplace();
        return TargetOf(*o);
      };
    } else if constexpr (is_vector<U>::value) {
      ops.shape = Shape::kVector;
      ops.clear = [](void* p) { static_cast<U*>(p)->clear(); };
      ops.append = [](void* p) { return TargetOf(static_cast<U*>(p)->emplace_back()); };
    } else if constexpr (is_map<U>::value) {
      ops.shape = Shape::kMap;
      ops.clear = [](void* p) { static_cast<U*>(p)->clear(); };
      ops.entry = [](void* p, std::string&& key) {
        auto& e = (*static_cast<U*>(p))[std::move(key)];
        e = typename U::mapped_type{};
        return TargetOf(e);
      };
    } else if constexpr (Record<U>) {
      using Table = FieldTable<U>;
      ops.shape = Shape::kRecord;
      ops.recordName = RecordName<U>();
      ops.find = &Table::find;
      ops.field = &Table::field;
      ops.key = &Table::key;
    } else {
      ops.shape = Shape::kScalar;
      ops.take = &takeScalar<U>;
    }
    return ops;
  }

  static constexpr Ops ops = make();
};

template <class T>
const Ops* OpsOf() {
  return &OpsFor<std::remove_cvref_t<T>>::ops;
}

// Decode reads text into root: the whole text (only blanks may follow), or only its first
// value as a stream decoder does.
Status Decode(std::string_view text, Target root, bool whole);

}  // namespace detail

// Unmarshal reads one whole document into out (keys ignoring case, unknown keys ignored,
// null or missing leaves the empty value, a wrong JSON type fails the whole document). A
// null given after a value sets a list, a map or an optional back to none and leaves other
// fields as they are. A member the record does not name is only checked for syntax. A
// syntax error anywhere is reported before a wrong type.
template <class T>
Status Unmarshal(std::string_view text, T& out) {
  return detail::Decode(text, detail::TargetOf(out), true);
}

// DecodeFirst reads the first JSON value of text into out, as a stream decoder does:
// anything after that value is not looked at, and a cut value fails with "unexpected EOF".
template <class T>
Status DecodeFirst(std::string_view text, T& out) {
  return detail::Decode(text, detail::TargetOf(out), false);
}

// FirstValueWatch follows a text that arrives in pieces and tells when DecodeFirst of what
// has arrived can no longer change: its first value is complete, or a syntax error has shown.
// It keeps nothing of the text but the parser's state.
class FirstValueWatch {
 public:
  FirstValueWatch();
  ~FirstValueWatch();
  FirstValueWatch(const FirstValueWatch&) = delete;
  FirstValueWatch& operator=(const FirstValueWatch&) = delete;

  // Feed takes the next piece; true once the outcome is settled (later pieces are ignored).
  bool Feed(std::string_view piece);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fv::json
