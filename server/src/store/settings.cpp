/*
 * Stores text values by key in two tables, `server_meta` and `admin_state`, and keeps the settings
 * read at run time in `settings_`, guarded by `settings_mutex_`. `load_settings` fills that copy
 * from the stored values, with the defaults standing in for missing ones, so it has to run before
 * the getters can answer what was stored. The getters then read memory alone. The setters for
 * retention and GIF settings write the database first and memory second, while the direct-message
 * lifetime lives in memory only.
 */
#include <limits>
#include <string>

#include "store/queries.h"
#include "store/sqlite.h"
#include "store/statements.h"
#include "limits/limits.h"
#include "store/store.h"

namespace harbek::server {

namespace {

constexpr std::string_view kMetaGet = "SELECT value FROM server_meta WHERE key = ?1";
// `ON CONFLICT (key)` needs a unique index or primary key on `key`; with it, setting a key twice
// leaves one row holding the later value.
constexpr std::string_view kMetaSet =
    "INSERT INTO server_meta (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value";
constexpr std::string_view kStateGet = "SELECT value FROM admin_state WHERE key = ?1";
constexpr std::string_view kStateSet =
    "INSERT INTO admin_state (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value";

// `sql` must take the key as ?1 and select the value as its first column. A key without a row
// gives an empty optional, while a value that is not stored as text is an error.
Result<std::optional<std::string>> text_get(sqlite::Connection& conn, std::string_view sql, std::string_view key) {
  auto st = HARBEK_TRY(conn.prepare(sql));
  return st.bind(1, key).first([](const sqlite::Statement& row) { return row.text(0); });
}

Result<void> text_set(sqlite::Connection& conn, std::string_view sql, std::string_view key, std::string_view value) {
  auto st = HARBEK_TRY(conn.prepare(sql));
  return st.bind_all(key, value).run();
}

}  // namespace

namespace store_sql {

Result<std::int64_t> user_version(sqlite::Connection& conn) {
  auto st = HARBEK_TRY(conn.prepare("PRAGMA user_version"));
  auto version = st.first([](const sqlite::Statement& row) { return row.int64(0); });
  if (!version) {
    return tl::unexpected(std::move(version.error()));
  }
  if (!*version) {
    return fail("no schema version");
  }
  // The first `*` opens the Result and the second the optional, both checked above. A database
  // whose version was never set answers 0.
  return **version;
}

Result<std::optional<std::string>> meta_get(sqlite::Connection& conn, std::string_view key) {
  return text_get(conn, kMetaGet, key);
}

Result<void> meta_set(sqlite::Connection& conn, std::string_view key, std::string_view value) {
  return text_set(conn, kMetaSet, key, value);
}

}  // namespace store_sql

Result<std::optional<std::string>> Store::meta_get(std::string_view key) {
  const Call call(*this, "getting meta");
  return store_sql::meta_get(*conn_, key);
}

Result<void> Store::meta_set(std::string_view key, std::string_view value) {
  const Call call(*this, "setting meta");
  return store_sql::meta_set(*conn_, key, value);
}

// `admin_state` is a separate table from `server_meta`, so the same key can hold a different value
// in each.
Result<std::optional<std::string>> Store::state_get(std::string_view key) {
  const Call call(*this, "getting state");
  return text_get(*conn_, kStateGet, key);
}

Result<void> Store::state_set(std::string_view key, std::string_view value) {
  const Call call(*this, "setting state");
  return text_set(*conn_, kStateSet, key, value);
}

Result<void> Store::load_settings(const SettingsDefaults& defaults) {
  auto stored_days = HARBEK_TRY(meta_get("retention_days"));
  std::uint64_t days = defaults.retention_days;
  if (stored_days) {
    // Text that `parse_u64` does not accept falls back to the default instead of failing the load.
    days = store_sql::parse_u64(core::limits::trim_unicode_whitespace(*stored_days)).value_or(defaults.retention_days);
  }
  {
    // The lock covers only the assignments, so the database reads before and after this block run
    // without it.
    MutexLock lock(settings_mutex_);
    settings_.retention_days = days;
    // The direct-message lifetime is configuration only, never stored.
    settings_.dm_ttl_s = defaults.dm_ttl_s;
  }
  auto provider = HARBEK_TRY(meta_get("gif_provider"));
  auto key = HARBEK_TRY(meta_get("gif_key"));
  MutexLock lock(settings_mutex_);
  // A stored empty text is a choice made at run time and wins over the default.
  settings_.gif = GifSettings{provider.value_or(defaults.gif_provider), key.value_or(defaults.gif_key)};
  return {};
}

std::uint64_t Store::retention_days() const {
  MutexLock lock(settings_mutex_);
  return settings_.retention_days;
}

// If the write fails, the cached value stays as it was, so memory does not run ahead of the table.
Result<void> Store::set_retention_days(std::uint64_t days) {
  if (auto r = meta_set("retention_days", std::to_string(days)); !r) {
    return r;
  }
  MutexLock lock(settings_mutex_);
  settings_.retention_days = days;
  return {};
}

// A lifetime of 0 means that direct messages follow the retention setting: 30 days give 30 * 86400
// = 2592000 seconds.
std::uint64_t Store::dm_ttl_s() const {
  std::uint64_t ttl = 0;
  std::uint64_t days = 0;
  {
    MutexLock lock(settings_mutex_);
    ttl = settings_.dm_ttl_s;
    days = settings_.retention_days;
  }
  if (ttl != 0) {
    return ttl;
  }
  constexpr std::uint64_t day = 86400;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The product would wrap above 213503982334601 days, so larger values answer the maximum instead
  // of a short lifetime.
  return days > max / day ? max : days * day;
}

// Answers the lifetime now in force, which differs from `seconds` when that is 0: with 7 days of
// retention the answer is 604800. The lock's scope ends first because `dm_ttl_s` takes the same
// mutex.
std::uint64_t Store::set_dm_ttl_s(std::uint64_t seconds) {
  {
    MutexLock lock(settings_mutex_);
    settings_.dm_ttl_s = seconds;
  }
  return dm_ttl_s();
}

GifSettings Store::gif_settings() const {
  MutexLock lock(settings_mutex_);
  return settings_.gif;
}

Result<void> Store::set_gif_settings(std::string_view provider, std::string_view key) {
  // Provider and key are stored together or not at all, and the cache follows only a stored pair.
  auto stored = transaction([&](Store& store) -> Result<void> {
    if (auto r = store.meta_set("gif_provider", provider); !r) {
      return r;
    }
    return store.meta_set("gif_key", key);
  });
  if (!stored) {
    return stored;
  }
  MutexLock lock(settings_mutex_);
  settings_.gif = GifSettings{std::string(provider), std::string(key)};
  return {};
}

}  // namespace harbek::server
