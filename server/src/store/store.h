#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace harbek::server {

namespace sqlite {
class Connection;
}

// The configured defaults that start-up hands to `Store::load_settings`.
struct SettingsDefaults {
  std::string gif_provider;
  std::string gif_key;
  std::uint64_t retention_days = 0;
  std::uint64_t dm_ttl_s = 0;
};

struct GifSettings {
  std::string provider;
  std::string key;

  bool operator==(const GifSettings&) const = default;
};

// The database handle: one SQLite connection behind one mutex that every method holds for its whole
// body, plus in-memory copies of the settings the hot paths read. Methods are spread over the files of
// store/ by family; each locks `conn_mutex_` first and never calls another store method while holding it.
// One per process, shared by reference counting.
class Store {
 public:
  // Opens or creates the database file (and its missing parent folders) and migrates it.
  static Result<std::shared_ptr<Store>> open(const std::filesystem::path& path, std::uint64_t messages_per_channel);
  // A private in-memory database, prepared and migrated like a file.
  static Result<std::shared_ptr<Store>> in_memory(std::uint64_t messages_per_channel);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // How many messages each channel keeps (0: no history); fixed at opening.
  std::uint64_t messages_per_channel() const { return messages_per_channel_; }

  Result<std::int64_t> schema_version();

  Result<std::optional<std::string>> meta_get(std::string_view key);
  Result<void> meta_set(std::string_view key, std::string_view value);
  Result<std::optional<std::string>> state_get(std::string_view key);
  Result<void> state_set(std::string_view key, std::string_view value);

  // Fills the three settings caches from `server_meta`, falling back on the configured defaults.
  Result<void> load_settings(const SettingsDefaults& defaults);
  std::uint64_t retention_days() const;
  Result<void> set_retention_days(std::uint64_t days);
  // The direct-message lifetime in seconds; when none is set, the retention in seconds.
  std::uint64_t dm_ttl_s() const;
  // Changes the cached lifetime only and answers the effective one.
  std::uint64_t set_dm_ttl_s(std::uint64_t seconds);
  GifSettings gif_settings() const;
  // Persists the provider, then the key; the cache changes only once both are stored.
  Result<void> set_gif_settings(std::string_view provider, std::string_view key);

 private:
  friend struct StoreTestAccess;

  Store(std::unique_ptr<sqlite::Connection> conn, std::uint64_t messages_per_channel);
  static Result<std::shared_ptr<Store>> prepare(std::unique_ptr<sqlite::Connection> conn,
                                                std::uint64_t messages_per_channel);
  Result<void> migrate();

  std::mutex conn_mutex_;
  std::unique_ptr<sqlite::Connection> conn_;

  mutable std::mutex retention_mutex_;
  std::uint64_t retention_days_cache_ = 0;
  mutable std::mutex dm_ttl_mutex_;
  std::uint64_t dm_ttl_s_cache_ = 0;
  const std::uint64_t messages_per_channel_;
  mutable std::mutex gif_mutex_;
  GifSettings gif_cache_;
};

// Copies exactly 32 bytes into a key or id; anything else fails with "expected 32 bytes, got {n}".
Result<std::array<std::uint8_t, 32>> fixed32(std::span<const std::uint8_t> bytes);

}  // namespace harbek::server
