#include "log.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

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

struct Sink {
  std::mutex mutex;
  std::optional<Filter> filter;
  std::shared_ptr<spdlog::logger> logger;
  std::vector<std::vector<Record>*> captures;
};

Sink& sink() {
  static Sink s;
  return s;
}

}  // namespace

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
  std::lock_guard lock(s.mutex);
  s.filter = std::move(filter);
  s.logger = std::move(logger);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto& s = sink();
  std::lock_guard lock(s.mutex);
  if (!s.captures.empty()) {
    Record r{level, std::string(target), std::string(message), {}};
    for (const auto& f : fields) {
      r.fields.emplace_back(std::string(f.key), f.value);
    }
    for (auto* c : s.captures) {
      c->push_back(r);
    }
  }
  if (!s.logger || !s.filter || !s.filter->enabled(level, target)) {
    return;
  }
  std::string line(message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += f.value;
  }
  static constexpr spdlog::level::level_enum levels[] = {spdlog::level::trace, spdlog::level::debug,
                                                         spdlog::level::info, spdlog::level::warn,
                                                         spdlog::level::err};
  s.logger->log(levels[static_cast<int>(level)], "{}", line);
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
  std::lock_guard lock(s.mutex);
  s.captures.push_back(&impl_->records);
}

Capture::~Capture() {
  auto& s = sink();
  {
    std::lock_guard lock(s.mutex);
    std::erase(s.captures, &impl_->records);
  }
  delete impl_;
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(sink().mutex);
  return impl_->records;
}

std::size_t Capture::count(std::string_view message) const {
  std::lock_guard lock(sink().mutex);
  return static_cast<std::size_t>(std::count_if(impl_->records.begin(), impl_->records.end(),
                                                [&](const Record& r) { return r.message == message; }));
}

}  // namespace harbek::log
