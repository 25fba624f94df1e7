#pragma once

// The lenient JSON reader for outside answers and request bodies: keys matched ignoring
// case, unknown keys ignored, null or missing leaving the empty value, a wrong JSON type
// failing the whole document, errors worded like the reference decoder's.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/json/fields.h"
#include "pkg/result/result.h"

namespace fv::json {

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
// tables are made here, from the field tables, and the event side lives in reader.cpp.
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
    // The key the table lists next, spelled as the table does: what the loop below finds first.
    if constexpr (distinct) {
      const size_t j = next < kSize ? next : 0;
      if (!skips[j] && key == keys[j]) {
        next = j + 1;
        return static_cast<int>(j);
      }
    }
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
// It keeps nothing of the text but the scanner's state.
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
