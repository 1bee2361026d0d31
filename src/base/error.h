// Errors as values.
//
// An Error is a small immutable value: a message, a kind that callers may test, and the
// error it wraps (if any). Wrap(cause, "open store") gives "open store: <cause message>"
// and keeps the cause, so the chain can be walked and its kinds tested. Errors are cheap
// to copy (the cause is shared) and safe to pass between threads.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kelvarion::base {

enum class ErrorKind {
  kOther,
  kNotFound,  // the thing asked for does not exist (a row, a file, an entry)
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  static Error NotFound(std::string message) {
    return Error(std::move(message), ErrorKind::kNotFound);
  }

  // The whole text, causes included.
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] ErrorKind kind() const { return kind_; }
  // The wrapped error, or nullptr.
  [[nodiscard]] const Error* cause() const { return cause_.get(); }
  // True when this error or any error it wraps has the kind.
  [[nodiscard]] bool Is(ErrorKind kind) const;
  [[nodiscard]] bool IsNotFound() const { return Is(ErrorKind::kNotFound); }

  friend Error Wrap(Error cause, std::string_view context);

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

// "context: cause"; the result keeps the cause.
[[nodiscard]] Error Wrap(Error cause, std::string_view context);

// An error built from a fmt format string.
template <typename... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands for returning failures: `return Fail(err);`, `return Fail("text");`.
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

}  // namespace kelvarion::base
