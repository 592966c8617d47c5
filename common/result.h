#pragma once
// Errors are values: an operation that can fail returns Result<T>, whose error is the text shown to
// the user (or the underlying library's own message where that is what callers report).

#include <expected>
#include <string>
#include <utility>

namespace murmel {

// [[nodiscard]], so that an error cannot be dropped by accident: a caller that means to ignore
// one says so with (void).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
 public:
  using std::expected<T, std::string>::expected;
  // From the expected that a monadic operation (and_then, transform…) returns.
  Result(std::expected<T, std::string> other)  // NOLINT(google-explicit-constructor)
      : std::expected<T, std::string>(std::move(other)) {}
};

using Status = Result<void>;

inline std::unexpected<std::string> error(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace murmel

#define MURMEL_CONCAT_INNER(a, b) a##b
#define MURMEL_CONCAT(a, b) MURMEL_CONCAT_INNER(a, b)

// Evaluates `expr` (a Result); on error returns that error from the enclosing function.
#define MURMEL_RETURN_IF_ERROR(expr)                                                \
  do {                                                                              \
    auto&& murmel_status_ = (expr);                                                 \
    if (!murmel_status_) return ::murmel::error(std::move(murmel_status_).error()); \
  } while (false)

// Declares `lhs` from the value of `expr` (a Result), or returns its error.
#define MURMEL_ASSIGN_OR_RETURN(lhs, expr) \
  MURMEL_ASSIGN_OR_RETURN_IMPL(MURMEL_CONCAT(murmel_result_, __LINE__), lhs, expr)
#define MURMEL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)        \
  auto tmp = (expr);                                        \
  if (!tmp) return ::murmel::error(std::move(tmp).error()); \
  lhs = std::move(*tmp)
