#pragma once

// Value: any JSON value, for fields whose shape is not fixed; and List, a list that tells
// "never filled" from empty.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/json/time.h"

namespace fv::json {

// List: a list that distinguishes "never filled" (nullopt, written as null) from empty ([]).
template <class T>
using List = std::optional<std::vector<T>>;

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

  // From encodes any encodable value (a record, a list, ...) and keeps the text; it is
  // defined with the writer (pkg/json/writer.h).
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

}  // namespace fv::json
