#pragma once
// Reading the JSON values of the sign-in: token answers, ID-token claims, callback parameters and
// the stored record.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/time.h"

namespace murmel::sign_in {

inline std::int64_t now_unix() {
  return static_cast<std::int64_t>(std::floor(unix_seconds(now())));
}

inline bool is_text(const Json* value) {
  return value != nullptr && value->is_string();
}

inline std::string text_of(const Json* value) {
  return is_text(value) ? value->get<std::string>() : std::string();
}

// A JSON integer that is not negative, as a number of seconds.
inline std::optional<std::int64_t> non_negative_integer(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
    return static_cast<std::int64_t>(n);
  }
  const auto n = value->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return n;
}

}  // namespace murmel::sign_in
