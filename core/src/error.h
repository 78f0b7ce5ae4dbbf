#pragma once

#include <string>
#include <string_view>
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

}  // namespace harbek
