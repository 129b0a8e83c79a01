// Errors as values: a code, a message with a chain of context messages, and
// Result<T>.
//
// The outermost context is what users see (`message()`); the chain keeps every
// level for diagnostics; the code says what kind of failure it was, for callers
// that act on it. No exceptions cross module boundaries.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tandel {

// What kind of failure an error is. Context added on the way out keeps the code.
enum class ErrorCode {
  kUnknown,
  kInvalidArgument,    // bad input: a value, a document, a request
  kNotFound,           // something named does not exist
  kIo,                 // the system refused an operation (files, sockets, processes)
  kResourceExhausted,  // memory, descriptors, disk
  kInternal,           // an invariant of this program broke
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error(ErrorCode code, std::string message) : code_(code) { chain_.push_back(std::move(message)); }

  ErrorCode code() const { return code_; }

  // Wraps this error in an outer context; the new text becomes `message()`.
  Error&& context(std::string outer) && {
    chain_.push_back(std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& {
    Error copy = *this;
    copy.chain_.push_back(std::move(outer));
    return copy;
  }

  // The outermost message.
  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
  }
  // Messages from the outermost to the root cause.
  std::vector<std::string> chain() const { return {chain_.rbegin(), chain_.rend()}; }
  // The innermost message: the original cause.
  const std::string& root_cause() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }

 private:
  ErrorCode code_ = ErrorCode::kUnknown;
  std::vector<std::string> chain_;  // innermost first
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

// Ends the process after a broken internal invariant (a poisoned lock, an
// impossible state). Each program picks its exit status.
[[noreturn]] inline void fatal_invariant(const std::string& message, int exit_status) {
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(exit_status);
}

}  // namespace tandel

#define TANDEL_ERROR_CONCAT_INNER_(a, b) a##b
#define TANDEL_ERROR_CONCAT_(a, b) TANDEL_ERROR_CONCAT_INNER_(a, b)

// Returns the error of an expression yielding a Status (or any Result) from the
// enclosing function.
#define RETURN_IF_ERROR(expr)                                           \
  do {                                                                  \
    auto tandel_status_ = (expr);                                       \
    if (!tandel_status_.ok()) return std::move(tandel_status_).error(); \
  } while (0)

// Declares `var` holding the value of an expression yielding a Result, or returns
// its error from the enclosing function.
#define ASSIGN_OR_RETURN(var, expr)                                \
  auto TANDEL_ERROR_CONCAT_(var, _result_) = (expr);               \
  if (!TANDEL_ERROR_CONCAT_(var, _result_).ok())                   \
    return std::move(TANDEL_ERROR_CONCAT_(var, _result_)).error(); \
  auto var = std::move(TANDEL_ERROR_CONCAT_(var, _result_)).value()
