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

// For callers that report a refusal like any other failure; a method may refuse in more than one way.
template <class... Alternatives>
  requires(((std::is_same_v<Alternatives, Error> || StoreRefusal<Alternatives>) && ...))
Error to_error(const std::variant<Alternatives...>& e) {
  return std::visit(
      [](const auto& held) {
        if constexpr (std::is_same_v<std::decay_t<decltype(held)>, Error>) {
          return held;
        } else {
          return Error(std::string(held.text()));
        }
      },
      e);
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

// The refusal a result carries; none for a success, a database error or another refusal. `R` may be left
// to deduction when it is the only one.
template <StoreRefusal R, class T, class... Alternatives>
std::optional<R> refusal_of(const tl::expected<T, std::variant<Alternatives...>>& r) {
  if (r) {
    return std::nullopt;
  }
  if (const auto* refused = std::get_if<R>(&r.error())) {
    return *refused;
  }
  return std::nullopt;
}

template <class T, StoreRefusal R>
std::optional<R> refusal_of(const tl::expected<T, std::variant<R, Error>>& r) {
  return refusal_of<R, T, R, Error>(r);
}

}  // namespace harbek::server
