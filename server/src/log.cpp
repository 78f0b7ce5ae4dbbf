#include "log.h"

#include "sync.h"
#include "utf8.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace harbek::log {

namespace {

std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off},
  };
  for (auto [name, level] : names) {
    if (s.size() == name.size() &&
        std::equal(s.begin(), s.end(), name.begin(), [](char a, char b) { return (a | 0x20) == b; })) {
      return level;
    }
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) {
    return false;
  }
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Guards what an event consults; held only to read or swap, never while a line is formatted or written.
struct Sink {
  Mutex mutex;
  std::optional<Filter> filter HARBEK_GUARDED_BY(mutex);
  std::shared_ptr<spdlog::logger> logger HARBEK_GUARDED_BY(mutex);
  std::vector<std::vector<Record>*> captures HARBEK_GUARDED_BY(mutex);
};

Sink& sink() {
  static Sink s;
  return s;
}

constexpr auto kNothingEnabled = static_cast<std::uint8_t>(Level::off);

// Called with the sink's mutex held, after anything that changes what an event may reach.
void update_lowest_enabled(Sink& s) HARBEK_REQUIRES(s.mutex) {
  std::uint8_t lowest = kNothingEnabled;
  if (!s.captures.empty()) {
    lowest = static_cast<std::uint8_t>(Level::trace);
  } else if (s.logger && s.filter) {
    for (const auto& d : s.filter->directives()) {
      lowest = std::min(lowest, static_cast<std::uint8_t>(d.level));
    }
  }
  detail::lowest_enabled.store(lowest, std::memory_order_relaxed);
}

template <class Number>
void append_number(std::string& out, Number v) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), v).ptr;
  out.append(digits, end);
}

void append_hex_escape(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += kHex[(value >> shift) & 0xf];
  }
}

// Spaces and separators other than U+0020 that a reader's eye or a log tool may take for structure, and
// the invisible ones that could hide a difference.
bool is_unusual_space(std::uint32_t cp) {
  return cp == 0x00a0 || cp == 0x1680 || cp == 0x180e || (cp >= 0x2000 && cp <= 0x200b) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000 || cp == 0xfeff;
}

// The controls that reorder the text around them (embeddings, overrides, isolates and the marks): a value
// holding one can make a line read as something it does not say.
bool is_bidi_control(std::uint32_t cp) {
  return cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// A well-formed sequence of two or three bytes as its code point; 0 for anything else (which escapes no
// character of interest here: the four-byte ones hold none).
std::uint32_t short_code_point(std::string_view sequence) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(sequence[i])); };
  if (sequence.size() == 2) {
    return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
  }
  if (sequence.size() == 3) {
    return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
  }
  return 0;
}

// The escaping of every text a line carries, the message and each value: the quote and the backslash, and
// every byte that could end the line, move the terminal, pass for a separator or reorder what is read (C0
// and C1 controls, DEL, the line and paragraph separators, non-ASCII spaces, the bidirectional controls,
// each byte of ill-formed UTF-8) as an escape.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      if (c == '"' || c == '\\') {
        out += '\\';
      }
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: append_hex_escape(out, "\\x", c, 2);
      }
      ++i;
      continue;
    }
    const std::size_t n = core::utf8::sequence_length(c);
    if (n == 0 || i + n > text.size() || !core::utf8::valid(text.substr(i, n))) {
      append_hex_escape(out, "\\x", c, 2);
      ++i;
      continue;
    }
    const std::uint32_t cp = short_code_point(text.substr(i, n));
    if ((cp >= 0x80 && cp <= 0x9f) || is_unusual_space(cp) || is_bidi_control(cp)) {
      append_hex_escape(out, "\\u", cp, 4);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
}

bool is_bare_value(std::string_view value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
}

// Printable ASCII without a space, quote or backslash is written as it is; anything else goes in double
// quotes, escaped as above. One event is then always one line, and a value cannot pose as another field.
void append_field_value(std::string& out, std::string_view value) {
  if (is_bare_value(value)) {
    out += value;
    return;
  }
  out += '"';
  append_escaped(out, value);
  out += '"';
}

}  // namespace

std::atomic<std::uint8_t> detail::lowest_enabled{kNothingEnabled};

struct Capture::Impl {
  std::vector<Record> records;
};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: return "OFF";
  }
  return "?";
}

std::optional<Filter> Filter::parse(std::string_view text) {
  std::vector<Directive> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      comma = text.size();
    }
    const std::string_view part = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) {
      continue;
    }
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        out.push_back({"", *level});
      } else if (valid_target(part)) {
        out.push_back({std::string(part), Level::trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = trim(part.substr(0, eq));
    const auto level = parse_level(trim(part.substr(eq + 1)));
    if (!level || !valid_target(target)) {
      return std::nullopt;
    }
    out.push_back({std::string(target), *level});
  }
  if (out.empty()) {
    return std::nullopt;
  }
  return Filter(std::move(out));
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The most specific directive whose target is a prefix of the event's target decides.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.substr(0, d.target.size()) == d.target && (!best || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  if (!best || best->level == Level::off) {
    return false;
  }
  return level >= best->level;
}

Filter filter_or_default(const char* text, bool verbose) {
  if (text != nullptr) {
    if (auto f = Filter::parse(text)) {
      return *f;
    }
  }
  return Filter::single(verbose ? Level::debug : Level::info);
}

Filter filter_from_environment(bool verbose) { return filter_or_default(std::getenv(kFilterVariable), verbose); }

void install(Filter filter) { install_to(std::move(filter), std::make_shared<spdlog::sinks::stderr_sink_mt>()); }

void install_to(Filter filter, std::shared_ptr<spdlog::sinks::sink> to) {
  auto logger = std::make_shared<spdlog::logger>("harbek", std::move(to));
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %5l %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);
  auto& s = sink();
  MutexLock lock(s.mutex);
  s.filter = std::move(filter);
  s.logger = std::move(logger);
  update_lowest_enabled(s);
}

void Field::append_value(std::string& out) const {
  switch (kind_) {
    case Kind::text: out += text_; return;
    case Kind::boolean: out += unsigned_ != 0 ? "true" : "false"; return;
    case Kind::signed_number: append_number(out, signed_); return;
    case Kind::unsigned_number: append_number(out, unsigned_); return;
    case Kind::deferred: out += deferred_.call(deferred_.callable); return;
  }
}

void detail::write(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields) {
  auto& s = sink();
  std::shared_ptr<spdlog::logger> logger;
  bool capturing = false;
  {
    MutexLock lock(s.mutex);
    capturing = !s.captures.empty();
    if (s.logger && s.filter && s.filter->enabled(level, target)) {
      logger = s.logger;
    }
  }
  if (!logger && !capturing) {
    return;
  }
  // Each value is formatted once; the line takes it escaped, a capture as it is.
  std::string line;
  append_escaped(line, message);
  std::string value;
  std::vector<std::string> values;
  for (const auto& f : fields) {
    value.clear();
    f.append_value(value);
    line += ' ';
    line += f.key;
    line += '=';
    append_field_value(line, value);
    if (capturing) {
      values.push_back(value);
    }
  }
  if (capturing) {
    Record r{level, std::string(target), std::string(message), {}};
    r.fields.reserve(values.size());
    auto kept = values.begin();
    for (const auto& f : fields) {
      r.fields.emplace_back(std::string(f.key), std::move(*kept));
      ++kept;
    }
    MutexLock lock(s.mutex);
    for (auto* c : s.captures) {
      c->push_back(r);
    }
  }
  if (logger) {
    static constexpr spdlog::level::level_enum levels[] = {spdlog::level::trace, spdlog::level::debug,
                                                           spdlog::level::info, spdlog::level::warn,
                                                           spdlog::level::err};
    // The logger's sinks take their own locks.
    logger->log(levels[static_cast<int>(level)], spdlog::string_view_t(line));
  }
}

std::optional<std::string> Record::field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) {
      return v;
    }
  }
  return std::nullopt;
}

Capture::Capture() : impl_(new Impl) {
  auto& s = sink();
  MutexLock lock(s.mutex);
  s.captures.push_back(&impl_->records);
  update_lowest_enabled(s);
}

Capture::~Capture() {
  auto& s = sink();
  {
    MutexLock lock(s.mutex);
    std::erase(s.captures, &impl_->records);
    update_lowest_enabled(s);
  }
  delete impl_;
}

std::vector<Record> Capture::records() const {
  MutexLock lock(sink().mutex);
  return impl_->records;
}

std::size_t Capture::count(std::string_view message) const {
  MutexLock lock(sink().mutex);
  return static_cast<std::size_t>(std::count_if(impl_->records.begin(), impl_->records.end(),
                                                [&](const Record& r) { return r.message == message; }));
}

}  // namespace harbek::log
