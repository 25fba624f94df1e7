#pragma once

// Error and Result: failures travel as values, never as exceptions across a layer.
// Result mirrors std::expected's member names so that a later switch is mechanical; like it,
// it takes the error type as a second parameter (Error unless a caller needs its own).

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace fv {

// Error carries the message a client may see and, for wrapped errors, the cause it wraps.
// The message is formatted once, where the error is made, so every text stays byte-exact.
class Error {
 public:
  // Kind names the failures a caller tells apart; callers choose what to do by kind, never
  // by message text. Most errors are kOther.
  enum class Kind {
    kOther,
    kNoDocument,    // MongoDB: nothing matched
    kDuplicateKey,  // MongoDB: a unique index refused the write
    kTimeout,       // MongoDB: the time limit passed first
    kNoAnswer,      // HTTP client: no status line arrived
    kBodyRead,      // HTTP client: the answer started, its body was cut off
    kBadURL,        // HTTP client: the address does not parse
    kNotActivated,  // accounts: sign-in to an account whose e-mail is not confirmed
    kUnbuilt,       // MongoDB: a document could not be built whole, nothing was sent
    kMediaInfo,     // favourites: the title lookup failed, nothing was stored
  };

  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Kind kind) : message_(std::move(message)), kind_(kind) {}

  // Wrap makes "<prefix><cause>" and keeps the cause attached, as "%w" does.
  static Error Wrap(const std::string& prefix, const Error& cause) {
    Error e(prefix + cause.message_);
    e.kind_ = cause.kind_;
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  // kind is kept through Wrap, so a wrapped "no document" is still recognised.
  Kind kind() const { return kind_; }
  bool Is(Kind kind) const { return kind_ == kind; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  Kind kind_ = Kind::kOther;
  std::shared_ptr<Error> cause_;
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit like std::expected
  Result(E error) : v_(std::move(error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// Result<void>: success or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : err_(std::move(error)), failed_(true) {}  // NOLINT

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  const E& error() const { return err_; }

 private:
  E err_{};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace fv
