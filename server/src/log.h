#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/fwd.h>

// Structured logging: a level, a target (module path), a fixed lower-case message and named fields.
namespace harbek::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error, off };

std::string_view level_name(Level level);

struct Field {
  std::string_view key;
  std::string value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
  Field(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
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

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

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
