#pragma once

// What the store's methods fail with when they can refuse: the refusal, a value the caller maps to its
// own answer, or a database error.

#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "error.h"

namespace harbek::server {

// A rule of the domain that turned a request away; its text is what an operator is shown.
template <class R>
concept StoreRefusal = requires(const R& r) {
  std::string(r.text());
};

template <StoreRefusal R>
std::ostream& operator<<(std::ostream& out, const R& refusal) {
  return out << refusal.text();
}

// For callers that report a refusal like any other failure.
template <StoreRefusal R>
Error to_error(const std::variant<R, Error>& e) {
  if (const auto* db = std::get_if<Error>(&e)) {
    return *db;
  }
  return Error(std::string(std::get<R>(e).text()));
}

// The failed result of a method that refused.
// g++ 12 flags the move of the variant's `Error` alternative, which is never the one held here, as maybe
// uninitialized; the warning names no line of ours, so it is turned off around this one function.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <StoreRefusal R>
tl::unexpected<std::variant<R, Error>> refuse(R refusal) {
  return tl::unexpected(std::variant<R, Error>(std::move(refusal)));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A plain result as the result of a method that can also refuse (tl::expected<void, E> does not convert).
template <class RefusableError, class T>
tl::expected<T, RefusableError> refusable(Result<T> r) {
  if (!r) {
    return tl::unexpected(RefusableError(std::move(r.error())));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The refusal a result carries; none for a success or a database error.
template <class T, StoreRefusal R>
std::optional<R> refusal_of(const tl::expected<T, std::variant<R, Error>>& r) {
  if (r) {
    return std::nullopt;
  }
  if (const auto* refused = std::get_if<R>(&r.error())) {
    return *refused;
  }
  return std::nullopt;
}

}  // namespace harbek::server
