#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <spdlog/fwd.h>

// Structured logging: a level, a target (module path), a fixed lower-case message and named fields.
namespace harbek::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error, off };

std::string_view level_name(Level level);

// A named value, formatted only when its event is kept, so a dropped event never pays for it. It views
// what it names, which outlives it only inside the logging call whose argument list builds it.
class Field {
 public:
  Field(std::string_view k, std::string_view v) : key(k), kind_(Kind::text), text_(v) {}
  Field(std::string_view k, const char* v) : Field(k, std::string_view(v)) {}
  Field(std::string_view k, const std::string& v) : Field(k, std::string_view(v)) {}
  Field(std::string_view k, bool v) : key(k), kind_(Kind::boolean), unsigned_(v ? 1 : 0) {}
  template <std::signed_integral T>
  Field(std::string_view k, T v) : key(k), kind_(Kind::signed_number), signed_(v) {}
  template <std::unsigned_integral T>
  Field(std::string_view k, T v) : key(k), kind_(Kind::unsigned_number), unsigned_(v) {}
  // A value that costs something to compute: `make` is called only when the event is kept.
  template <class F>
    requires std::is_invocable_r_v<std::string, const F&>
  Field(std::string_view k, const F& make)
      : key(k), kind_(Kind::deferred), deferred_{&make, [](const void* f) -> std::string {
                                                  return (*static_cast<const F*>(f))();
                                                }} {}

  // Appends the value's text to `out`.
  void append_value(std::string& out) const;

  std::string_view key;

 private:
  enum class Kind : std::uint8_t { text, boolean, signed_number, unsigned_number, deferred };
  struct Deferred {
    const void* callable;
    std::string (*call)(const void*);
  };
  Kind kind_;
  union {
    std::string_view text_;
    std::int64_t signed_;
    std::uint64_t unsigned_;
    Deferred deferred_;
  };
};

// One directive of a filter: a target prefix (empty for all) and the most verbose level shown.
struct Directive {
  std::string target;
  Level level;
};

class Filter {
 public:
  // Parses "info" or "harbek_server::store=debug,warn". Any invalid directive makes the whole text invalid.
  static std::optional<Filter> parse(std::string_view text);
  static Filter single(Level level) { return Filter({Directive{"", level}}); }

  bool enabled(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  explicit Filter(std::vector<Directive> d) : directives_(std::move(d)) {}
  std::vector<Directive> directives_;
};

// The environment variable that overrides the default filter.
inline constexpr const char* kFilterVariable = "HARBEK_LOG";

// `text` (the variable's value, null when unset) when valid, else "info" (or "debug" when verbose).
Filter filter_or_default(const char* text, bool verbose);

// The filter from the environment when valid, else "info" (or "debug" when verbose).
Filter filter_from_environment(bool verbose);

// Installs the process-wide filter; lines go to standard error.
void install(Filter filter);
// The same, with lines going to `to` (a benchmark's null sink).
void install_to(Filter filter, std::shared_ptr<spdlog::sinks::sink> to);

namespace detail {
// The most verbose level any target or live capture wants: below it, an event is dropped on one relaxed
// load and a compare, before a field is formatted.
extern std::atomic<std::uint8_t> lowest_enabled;
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);
}  // namespace detail

inline bool may_be_enabled(Level level) {
  return static_cast<std::uint8_t>(level) >= detail::lowest_enabled.load(std::memory_order_relaxed);
}

inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (may_be_enabled(level)) {
    detail::write(level, target, message, fields);
  }
}

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::error, target, message, fields);
}

// A recorded event, as tests see it.
struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  std::optional<std::string> field(std::string_view key) const;
};

// While alive, records every event (whatever the filter says) for inspection by a test.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  std::size_t count(std::string_view message) const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace harbek::log
