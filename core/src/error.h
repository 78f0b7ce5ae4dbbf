#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace harbek {

// A failure inside the server: a chain of short lower-case messages, outermost context first.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error in a further context phrase, which becomes the outermost message.
  Error& context(std::string message) & {
    chain_.insert(chain_.begin(), std::move(message));
    return *this;
  }
  Error&& context(std::string message) && { return std::move(context(std::move(message))); }

  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }

  // The report a failed command prints: "Error: ..." and, when there are causes, "Caused by:".
  std::string report() const;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected(Error(std::move(message))); }

// Adds a context phrase to the error of a failed result, keeps a success as it is.
template <class T>
Result<T> with_context(Result<T> r, std::string_view message) {
  if (!r) {
    r.error().context(std::string(message));
  }
  return r;
}

namespace detail {

template <class E>
E&& error_in(E&& error) {
  return std::forward<E>(error);
}

template <class E, class Context>
E&& error_in(E&& error, Context&& context) {
  error.context(std::string(std::forward<Context>(context)));
  return std::forward<E>(error);
}

template <class R>
decltype(auto) value_of(R&& result) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return;
  } else if constexpr (std::is_lvalue_reference_v<R>) {
    return *result;
  } else {
    return std::move(*result);
  }
}

}  // namespace detail

}  // namespace harbek

// `HARBEK_TRY(expr)` yields the value of a result, or returns its error from the enclosing function;
// `HARBEK_TRY(expr, context)` adds a context phrase first. `HARBEK_CO_TRY` is the same for a coroutine.
// g++ 12 crashes on a `co_await` inside a statement expression, so a coroutine awaits into a variable
// and checks that: `auto rows = co_await ...; HARBEK_CO_CHECK(rows);`.
#define HARBEK_TRY(expr, ...) HARBEK_TRY_WITH(return, expr __VA_OPT__(, ) __VA_ARGS__)
#define HARBEK_CO_TRY(expr, ...) HARBEK_TRY_WITH(co_return, expr __VA_OPT__(, ) __VA_ARGS__)

#define HARBEK_TRY_WITH(return_keyword, expr, ...)                                                \
  __extension__({                                                                                 \
    auto&& harbek_try_ = (expr);                                                                  \
    if (!harbek_try_) {                                                                           \
      return_keyword ::tl::unexpected(                                                            \
          ::harbek::detail::error_in(std::move(harbek_try_.error()) __VA_OPT__(, ) __VA_ARGS__)); \
    }                                                                                             \
    ::harbek::detail::value_of(std::forward<decltype(harbek_try_)>(harbek_try_));                 \
  })

// Returns the error of an awaited result held in `result`, which stays as it was.
#define HARBEK_CO_CHECK(result, ...)                                                                                  \
  do {                                                                                                                \
    if (!(result)) {                                                                                                  \
      co_return ::tl::unexpected(::harbek::detail::error_in(std::move((result).error()) __VA_OPT__(, ) __VA_ARGS__)); \
    }                                                                                                                 \
  } while (false)
