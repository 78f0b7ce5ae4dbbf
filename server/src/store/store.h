#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "error.h"
#include "sync.h"

namespace harbek::server {

namespace sqlite {
class Connection;
}

namespace store {
class Family;
class Accounts;
class Admin;
class Attachments;
class Backups;
class ChannelKeys;
class Channels;
class Dm;
class Email;
class Erasure;
class Events;
class Friends;
class Invites;
class Messages;
class Moderation;
class News;
class Outbox;
class Peers;
class Permissions;
class Profiles;
class Relay;
class Roles;
class Soundboard;
class Users;
}  // namespace store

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

// The database handle: one SQLite connection with one caller at a time, plus in-memory copies of the
// settings the hot paths read. The server reaches it only through `Database`, whose thread is its one
// owner, so no network thread ever waits on SQLite; the operator commands call it directly. The queries
// come in families, one per source of store/, each declared in its own header beside its source and
// handed out here (`store.messages().history_page(...)` with "store/messages.h"), so a caller includes
// the families it uses and a new query recompiles only their users. One per process, shared by
// reference counting.
//
// What the queries return: where a row is a record of the wire field for field (a message,
// `core::MsgFields`; a role, `core::Role`; a channel override, `core::ChannelOverride`), the store
// answers with the core record itself, so a handler sends what it read without a second type to copy
// into or keep in step. Every other row is the store's own (`store/rows.h` and the family headers): it
// has columns the wire does not carry, or keeps a value at the store's width (signed row ids, 32-bit
// user ids), and the handler that builds a frame from it decides how it goes on the wire.
// Times are milliseconds since the Unix epoch (`now_ms`, `*_at_ms`); a duration says its unit in its name.
class Store {
 public:
  // Opens or creates the database file (and its missing parent folders) and migrates it.
  static Result<std::shared_ptr<Store>> open(const std::filesystem::path& path, std::uint64_t messages_per_channel);
  // A private in-memory database, prepared and migrated like a file.
  static Result<std::shared_ptr<Store>> in_memory(std::uint64_t messages_per_channel);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Rises with every change to a row of `channels` or `dm_member`, whoever made it (a change rolled back
  // included), so views of the channels kept in memory know when to read them again. Any thread may read it.
  std::uint64_t channel_rows_generation() const { return channel_rows_generation_.load(std::memory_order_acquire); }

  // How many messages each channel keeps (0: no history); fixed at opening.
  std::uint64_t messages_per_channel() const { return messages_per_channel_; }

  Result<std::int64_t> schema_version();

  // Runs `body(*this)` inside one write transaction so that several calls agree: commits when its
  // result holds a value, rolls back otherwise. Transactions opened inside nest as savepoints.
  template <class F>
  auto transaction(F&& body) -> std::invoke_result_t<F&, Store&>;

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

  // The families of queries, each declared in its header beside its source (`messages()` in
  // "store/messages.h"). A family holds nothing of its own: pass the store around, not a family.
  store::Accounts accounts();
  store::Admin admin();
  store::Attachments attachments();
  store::Backups backups();
  store::ChannelKeys channel_keys();
  store::Channels channels();
  store::Dm dm();
  store::Email email();
  store::Erasure erasure();
  store::Events events();
  store::Friends friends();
  store::Invites invites();
  store::Messages messages();
  store::Moderation moderation();
  store::News news();
  store::Outbox outbox();
  store::Peers peers();
  store::Permissions permissions();
  store::Profiles profiles();
  store::Relay relay();
  store::Roles roles();
  store::Soundboard soundboard();
  store::Users users();

 private:
  friend struct StoreTestAccess;
  friend class store::Family;

  // Entered first by every method and every query of a family. The store has one caller at a time: in
  // the server the `Database` thread, offline the command's own thread; a second thread entering while a
  // call is open is a bug.
  // A statement that fails inside the call carries its phrase as context.
  class Call {
   public:
    Call(Store& store, const char* phrase);
    Call(const store::Family& family, const char* phrase);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    Store& store_;
    const char* outer_phrase_;
    bool outermost_;
  };

  Store(std::unique_ptr<sqlite::Connection> conn, std::uint64_t messages_per_channel);
  static Result<std::shared_ptr<Store>> prepare(std::unique_ptr<sqlite::Connection> conn,
                                                std::uint64_t messages_per_channel);
  Result<void> migrate();
  // Runs `run_body(body)` inside one write transaction, committed when it answers true.
  Result<void> run_transaction(void* body, bool (*run_body)(void*));

  std::atomic<std::thread::id> owner_{};
  std::unique_ptr<sqlite::Connection> conn_;
  std::atomic<std::uint64_t> channel_rows_generation_{0};
  const std::uint64_t messages_per_channel_;

  // The run-time settings the hot paths read without a store call. Written only by the store's caller
  // right after the row commits, so the cache changes in the same order as the database.
  struct CachedSettings {
    std::uint64_t retention_days = 0;
    std::uint64_t dm_ttl_s = 0;
    GifSettings gif;
  };
  mutable Mutex settings_mutex_;
  CachedSettings settings_ HARBEK_GUARDED_BY(settings_mutex_);
};

template <class F>
auto Store::transaction(F&& body) -> std::invoke_result_t<F&, Store&> {
  using R = std::invoke_result_t<F&, Store&>;
  struct Frame {
    Store& store;
    F& body;
    std::optional<R> result;
  } frame{*this, body, std::nullopt};
  HARBEK_TRY(run_transaction(&frame, [](void* p) {
    auto& f = *static_cast<Frame*>(p);
    f.result.emplace(f.body(f.store));
    return static_cast<bool>(*f.result);
  }));
  return std::move(*frame.result);
}

}  // namespace harbek::server
